// The tray icon with its menu (a StatusNotifierItem on the session bus, its menu served
// through libdbusmenu-glib).
//
// One Tray object is one icon: an id, a title, a tooltip, a PNG picture and a menu
// built from a menu tree (menu_model.h). Choosing an action item of the menu calls the
// item handler with the item's id. The icon exists while the object lives.
//
// The icon shows only once the desktop's tray host (the StatusNotifier watcher on the
// session bus) has registered it; the Tray follows where that stands (registration()).
//
// Threads: the main thread (the one running the default main context) only, for every
// member and for the destruction; other threads post their changes there. The item
// handler runs on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/desktop/menu_model.h"

namespace kelvo::desktop {

inline constexpr std::string_view kTrayId = "kelvon-tray";
// The bus name of the desktop's tray host registry.
inline constexpr std::string_view kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";
// The largest picture a tray icon takes.
inline constexpr size_t kTrayIconMaxBytes = 1048576;

using TrayItemHandler = std::function<void(std::string_view item_id)>;

// Where the icon stands with the desktop's tray host.
enum class TrayRegistration {
  pending,     // a tray host is there (or is being looked for) and has not taken the icon yet
  registered,  // the tray host has the icon: it shows it
  no_host,     // no tray host: no session bus, or no StatusNotifier watcher on it
  failed,      // the tray host did not take the icon within the registration bound
};

// "pending", "registered", "no_host", "failed".
std::string_view tray_registration_name(TrayRegistration registration);

// Receives each change of the registration, on the main thread.
using TrayRegistrationHandler = std::function<void(TrayRegistration)>;

struct TrayOptions {
  std::string id{kTrayId};
  std::string title = "KELVO";
  std::string tooltip = "KELVO";
  std::string icon_png;  // the picture's PNG bytes
  std::vector<MenuItem> menu;
  // Told each change of registration() (none is made during create()).
  TrayRegistrationHandler on_registration;
};

// What shows the icon. Called by Tray only, on the main thread, after Tray has checked
// the arguments (a decodable PNG, a valid menu tree).
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Makes the icon `id`; `on_registration` then receives each change of its standing
  // with the tray host (on the main thread, never during this call).
  virtual Status create(const std::string& id, TrayRegistrationHandler on_registration) = 0;
  virtual Status set_icon(std::string_view png, const std::string& tooltip) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  // Replaces the whole menu; `on_item` receives the ids of chosen action items.
  virtual Status set_menu(const std::vector<MenuItem>& items, TrayItemHandler on_item) = 0;
  virtual void set_visible(bool visible) = 0;
};

// How long the desktop's back end works at getting the icon registered.
struct TrayRegistrationTiming {
  // Left to the back end's own registration request before the watch asks again.
  std::chrono::milliseconds grace{3000};
  // Between two registrations of our own after that.
  std::chrono::milliseconds retry{2000};
  // The longest wait for one answer on the bus.
  std::chrono::milliseconds answer{5000};
  // From the tray host's appearance to giving up (TrayRegistration::failed).
  std::chrono::milliseconds bound{20000};
};

// The desktop's back end: a StatusNotifierItem exported with GDBus once the session bus
// is connected, its menu a DbusmenuServer (tray_registration.h sees the icon
// registered). Pictures are written as files into a folder of its own inside the
// private temporary folder and named to the host with that folder as icon theme path;
// the folder is removed with the back end. Needs no toolkit: GLib's main context only.
std::shared_ptr<TrayBackend> make_status_notifier_tray_backend(TrayRegistrationTiming timing = {});

class Tray {
 public:
  // Creates the icon from `options` and shows it. `backend` null: the StatusNotifierItem.
  // Errors: "invalid_input" for a picture that is not a PNG of at most
  // kTrayIconMaxBytes, an empty id or a menu that fails validate_menu(); else the back
  // end's error.
  static Result<std::unique_ptr<Tray>> create(TrayOptions options, TrayItemHandler on_item,
                                              std::shared_ptr<TrayBackend> backend = nullptr);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& id() const { return id_; }
  // Where the icon stands with the tray host; pending until the back end has said.
  TrayRegistration registration() const;
  // Replaces the menu wholesale. On an error the previous menu stays.
  Status set_menu(const std::vector<MenuItem>& items);
  // Replaces the picture (errors as in create; the previous picture stays).
  Status set_icon_png(std::string_view png);
  void set_title(const std::string& title);
  void set_tooltip(const std::string& tooltip);
  void set_visible(bool visible);

 private:
  Tray() = default;
  std::string id_;
  std::string tooltip_;
  std::shared_ptr<TrayBackend> backend_;
  TrayItemHandler on_item_;
  struct Standing;
  std::shared_ptr<Standing> standing_;  // the back end's reports reach it while the Tray lives
};

// A back end that shows nothing and keeps what it was given, for tests. choose(id)
// plays a click on the menu item `id` (false when the current menu has no such enabled
// action item); report() plays a change of the registration.
class RecordingTrayBackend : public TrayBackend {
 public:
  Status create(const std::string& id, TrayRegistrationHandler on_registration) override;
  Status set_icon(std::string_view png, const std::string& tooltip) override;
  void set_title(const std::string& title) override;
  void set_tooltip(const std::string& tooltip) override;
  Status set_menu(const std::vector<MenuItem>& items, TrayItemHandler on_item) override;
  void set_visible(bool visible) override;

  bool choose(std::string_view item_id);
  void report(TrayRegistration registration);

  std::string id, title, tooltip, icon_png;
  std::vector<MenuItem> menu;
  bool visible = false;
  int menu_sets = 0;

 private:
  TrayItemHandler on_item_;
  TrayRegistrationHandler on_registration_;
};

}  // namespace kelvo::desktop
