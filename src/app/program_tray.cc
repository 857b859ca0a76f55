#include "app/program_tray.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include <glib.h>

#include "desktop_shell/app_menu_layout.h"
#include "desktop_shell/menu_actions.h"
#include "desktop_shell/tray_menu.h"
#include "history/versions/timeline_events.h"
#include "base/atomic_file.h"
#include "base/io_error.h"
#include "os/folders/known_folders.h"
#include "settings/ui_locale.h"
#include "shell/desktop/about_box.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/notifications.h"
#include "shell/desktop/opener.h"

namespace kelvo {

namespace {

inline constexpr std::string_view kMainWindow = "main";
// Beside the window state: present once the close notice has been shown.
inline constexpr std::string_view kCloseNoticeFileName = ".close-notice-shown";

}  // namespace

struct ProgramShell::Inner : std::enable_shared_from_this<ProgramShell::Inner> {
  Inner(desktop::DesktopApp& a, Options o) : app(a), options(std::move(o)) {}

  desktop::DesktopApp& app;
  Options options;
  desktop_shell::TrayMenuMemory memory;
  std::unique_ptr<desktop::Tray> tray;  // main thread
  // Where the icon stands with the tray host (no icon before install()); main thread.
  desktop::TrayRegistration tray_registration = desktop::TrayRegistration::no_host;
  // A quit question is on screen; main thread.
  bool asking_to_quit = false;
  // The close notice was shown (this run or an earlier one); main thread.
  std::optional<bool> close_notice_shown;
  // A refresh waits for the kept AutoRecover answer to expire; main thread.
  bool expiry_refresh_waiting = false;

  std::mutex mutex;  // guards state and refresher, which install() sets
  std::shared_ptr<AppState> state;
  std::shared_ptr<desktop_shell::TrayMenuRefresher> refresher;

  std::shared_ptr<AppState> current_state() {
    std::lock_guard guard(mutex);
    return state;
  }

  bool english() {
    std::shared_ptr<AppState> s = current_state();
    return s && current_ui_locale(s->root) == "en";
  }

  void apply_snapshot(const desktop_shell::TrayMenuSnapshot& snapshot) {
    if (!tray) return;
    (void)tray->set_menu(desktop_shell::tray_menu_build(memory, snapshot));  // a failure keeps the previous menu
    if (snapshot.autorecover_answer_reused) refresh_once_answer_expires();
  }

  // A menu built on a kept AutoRecover answer is built again once that answer has
  // expired, so a copy recorded meanwhile is offered even when nothing else changes.
  // One such refresh waits at a time; main thread.
  void refresh_once_answer_expires() {
    if (expiry_refresh_waiting) return;
    expiry_refresh_waiting = true;
    auto* weak = new std::weak_ptr<Inner>(weak_from_this());
    const auto seconds = desktop_shell::kTrayAutoRecoverAnswerLifetime.count() + 1;
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(seconds),
        [](gpointer data) -> gboolean {
          if (auto inner = static_cast<std::weak_ptr<Inner>*>(data)->lock()) {
            inner->expiry_refresh_waiting = false;
            inner->request_refresh();
          }
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<Inner>*>(data); });
  }

  void quit() { app.exit(0); }

  std::filesystem::path close_notice_marker() const {
    const std::filesystem::path folder = options.notice_folder.empty() ? local_app_data_dir() : options.notice_folder;
    return folder / kCloseNoticeFileName;
  }

  // Hides the main window; the program goes on. The first time ever, a notification
  // says so and how to open the window again.
  void hide_main_window() {
    app.hide(kMainWindow);
    if (!close_notice_shown) {
      std::error_code ec;
      close_notice_shown = std::filesystem::exists(close_notice_marker(), ec);
    }
    if (*close_notice_shown) return;
    close_notice_shown = true;
    const desktop_shell::CloseNotice notice = desktop_shell::close_notice_texts(
        english(), tray_registration == desktop::TrayRegistration::registered);
    std::shared_ptr<desktop::NotificationBackend> notifications = app.services().notifications;
    if (!notifications) return;
    // Off the main loop: the notification server is asked over D-Bus.
    auto show = [notifications, notice, marker = close_notice_marker()] {
      if (Status shown = desktop::notify(*notifications, notice.title, notice.body); !shown.ok()) {
        std::fprintf(stderr, "[kelvon] cannot show that the program goes on without its window: %s\n",
                     shown.error().c_str());
        return;
      }
      std::error_code ec;
      std::filesystem::create_directories(marker.parent_path(), ec);
      if (auto written = write_file_atomic_at(marker, "1\n"); !written.ok()) {
        std::fprintf(stderr, "[kelvon] cannot note that the close notice was shown: %s\n",
                     io_error_code(written.error()).c_str());
      }
    };
    if (std::shared_ptr<AppState> s = current_state()) {
      s->services->spawn_blocking(std::move(show));
    } else {
      show();
    }
  }

  void registration_changed(desktop::TrayRegistration now) {
    tray_registration = now;
    switch (now) {
      case desktop::TrayRegistration::pending:
        return;
      case desktop::TrayRegistration::registered:
        std::fputs("[kelvon] the tray icon is registered with the tray host\n", stderr);
        return;
      case desktop::TrayRegistration::no_host:
        std::fputs("[kelvon] no tray host on the session bus: the launcher brings a closed window back\n", stderr);
        return;
      case desktop::TrayRegistration::failed:
        std::fputs("[kelvon] the tray host did not take the tray icon: the launcher brings a closed window back\n",
                   stderr);
        return;
    }
  }

  void request_refresh() {
    std::shared_ptr<desktop_shell::TrayMenuRefresher> current;
    {
      std::lock_guard guard(mutex);
      current = refresher;
    }
    if (current) current->request();
  }

  // Rebuilds the menu bar on the main thread, in the stored language.
  void post_menu_bar_rebuild() {
    app.run_on_main([weak = weak_from_this()] {
      if (auto inner = weak.lock()) {
        (void)inner->app.set_menu_bar(kMainWindow, desktop_shell::app_menu_layout(inner->english()));
      }
    });
  }
};

namespace {

// The actions' view of the desktop: the DesktopApp's main window, events, scripts,
// the opener and the dialogs.
class ProgramMenuHost : public desktop_shell::MenuActionHost {
 public:
  explicit ProgramMenuHost(ProgramShell::Inner& inner) : inner_(inner), app_(inner.app) {}

  bool has_main_window() const override { return app_.has_window(kMainWindow); }
  void show_main_window() override {
    app_.show(kMainWindow);
    app_.unminimize(kMainWindow);
    app_.focus(kMainWindow);
  }
  void emit(std::string_view event, std::string_view payload_json) override { app_.emit(event, payload_json); }
  void evaluate_in_main_window(std::string script) override { app_.evaluate_script(kMainWindow, std::move(script)); }
  // Off the main loop: the file manager is asked over D-Bus.
  void reveal_in_file_manager(const std::filesystem::path& path) override {
    std::shared_ptr<desktop::OpenerBackend> opener = app_.services().opener;
    std::shared_ptr<AppState> state = inner_.current_state();
    if (!opener || !state) return;
    state->services->spawn_blocking([opener, path] { (void)desktop::reveal_in_file_manager(*opener, path); });
  }
  // One question at a time: a quit asked for while it is on screen adds none. Over the
  // main window in its window process while it is shown; here while it is closed.
  void ask_to_quit(const desktop_shell::QuitConfirmation& texts) override {
    if (inner_.asking_to_quit) return;
    desktop::MessageDialogOptions options;
    options.title = texts.title;
    options.message = texts.message;
    options.level = desktop::MessageLevel::info;
    options.ok_label = texts.confirm_label;
    options.cancel_label = texts.cancel_label;
    options.ok_is_default = true;
    std::weak_ptr<ProgramShell::Inner> weak = inner_.weak_from_this();
    inner_.asking_to_quit = true;
    app_.confirm_over_window(kMainWindow, options, [weak](bool confirmed) {
      auto inner = weak.lock();
      if (!inner) return;
      inner->asking_to_quit = false;
      if (confirmed) inner->quit();
    });
  }
  void show_about(const desktop_shell::AboutTexts& texts) override {
    app_.show_about_over_window(kMainWindow, {.title = texts.title,
                                              .name = texts.name,
                                              .version_line = texts.version_line,
                                              .description = texts.description,
                                              .close_label = texts.close_label,
                                              .logo_png = std::string(program_tray_icon_png())});
  }

 private:
  ProgramShell::Inner& inner_;
  desktop::DesktopApp& app_;
};

// The pages' event sink, which also refreshes the tray when a file's timeline changed
// (a version recorded or deleted, a restore), so its recent files and its manual
// backup and restore targets follow every new version.
class TrayFollowingEvents : public AppHandle {
 public:
  TrayFollowingEvents(std::shared_ptr<AppHandle> pages, std::weak_ptr<ProgramShell::Inner> shell)
      : pages_(std::move(pages)), shell_(std::move(shell)) {}
  void emit(std::string_view event, std::string_view payload_json) override {
    if (pages_) pages_->emit(event, payload_json);
    if (!tray_follows_event(event, payload_json)) return;
    if (auto inner = shell_.lock()) inner->request_refresh();
  }

 private:
  std::shared_ptr<AppHandle> pages_;
  std::weak_ptr<ProgramShell::Inner> shell_;
};

}  // namespace

bool tray_follows_event(std::string_view event, std::string_view payload_json) {
  return event == history::kHistoryTimelineChangedEvent && payload_json != history::kThumbnailsAttachedPayload;
}

ProgramShell::ProgramShell(desktop::DesktopApp& app, Options options)
    : inner_(std::make_shared<Inner>(app, std::move(options))) {}

ProgramShell::~ProgramShell() = default;

void ProgramShell::connect(Services& services) {
  std::weak_ptr<Inner> weak = inner_;
  services.tray_refresh = [weak] {
    if (auto inner = weak.lock()) inner->request_refresh();
  };
  services.events = std::make_shared<TrayFollowingEvents>(services.events, weak);
  services.ui_locale_changed = [weak](const std::shared_ptr<AppHandle>&) {
    if (auto inner = weak.lock()) {
      inner->post_menu_bar_rebuild();
      inner->request_refresh();
    }
  };
}

Status ProgramShell::install(std::shared_ptr<AppState> state) {
  Inner& inner = *inner_;
  {
    std::lock_guard guard(inner.mutex);
    inner.state = state;
  }
  const desktop_shell::TrayMenuSnapshot first =
      state ? desktop_shell::tray_menu_snapshot(*state) : desktop_shell::TrayMenuSnapshot{};
  if (Status bar = inner.app.set_menu_bar(kMainWindow, desktop_shell::app_menu_layout(first.english)); !bar.ok()) {
    return bar;
  }

  desktop::TrayOptions tray_options;
  tray_options.icon_png = std::string(program_tray_icon_png());
  tray_options.menu = desktop_shell::tray_menu_build(inner.memory, first);
  std::weak_ptr<Inner> weak = inner_;
  tray_options.on_registration = [weak](desktop::TrayRegistration now) {
    if (auto alive = weak.lock()) alive->registration_changed(now);
  };
  desktop::DesktopApp* app = &inner.app;
  auto tray = desktop::Tray::create(
      std::move(tray_options), [app](std::string_view id) { app->dispatch_menu_event(id); },
      inner.options.tray_backend);
  if (!tray.ok()) {
    std::fprintf(stderr, "[kelvon] no tray icon: %s: the launcher brings a closed window back\n",
                 tray.error().c_str());
    return {};
  }
  inner.tray = std::move(tray).value();
  inner.tray_registration = inner.tray->registration();
  if (!state) return {};

  desktop_shell::TrayMenuRefresher::Hooks hooks;
  hooks.take_snapshot = [state]() -> std::optional<desktop_shell::TrayMenuSnapshot> {
    return desktop_shell::tray_menu_snapshot(*state);
  };
  hooks.spawn_blocking = [services = state->services](std::function<void()> task) {
    services->spawn_blocking(std::move(task));
  };
  hooks.post_to_main = [app](std::function<void()> fn) { app->run_on_main(std::move(fn)); };
  hooks.apply = [weak](const desktop_shell::TrayMenuSnapshot& snapshot) {
    if (auto alive = weak.lock()) alive->apply_snapshot(snapshot);
  };
  auto refresher = std::make_shared<desktop_shell::TrayMenuRefresher>(std::move(hooks));
  {
    std::lock_guard guard(inner.mutex);
    inner.refresher = refresher;
  }
  refresher->request();
  return {};
}

void ProgramShell::handle_menu_event(std::string_view item_id) {
  ProgramMenuHost host(*inner_);
  desktop_shell::handle_menu_event(
      host, desktop_shell::MenuActionContext{inner_->current_state(), &inner_->memory, KELVO_VERSION}, item_id);
}

void ProgramShell::refresh_tray() { inner_->request_refresh(); }

void ProgramShell::rebuild_menu_bar() { inner_->post_menu_bar_rebuild(); }

void ProgramShell::remove_tray() {
  inner_->tray.reset();
  inner_->tray_registration = desktop::TrayRegistration::no_host;
}

void ProgramShell::close_main_window(desktop::WindowEvent& event) {
  event.prevent_close = true;
  inner_->hide_main_window();
}

}  // namespace kelvo
