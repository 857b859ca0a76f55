// The desktop's tray back end (tray.h): an AppIndicator with a GtkMenu.
//
// The indicator is made only once the session bus is connected, so that the bus the
// library asks for is there already; what the Tray sets before that is kept and
// handed to the indicator when it is made. A TrayRegistrationWatch then sees the icon
// registered with the tray host and reports where it stands.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/io_error.h"
#include "os/folders/private_temp_dir.h"
#include "shell/desktop/gtk_menu_builder.h"
#include "shell/desktop/tray.h"
#include "shell/desktop/tray_registration.h"

namespace kelvo::desktop {
namespace {

class AppIndicatorBackend : public TrayBackend, public std::enable_shared_from_this<AppIndicatorBackend> {
 public:
  explicit AppIndicatorBackend(TrayRegistrationTiming timing) : timing_(timing) {}

  ~AppIndicatorBackend() override {
    registration_.reset();
    if (bus_lookup_ != nullptr) {
      g_cancellable_cancel(bus_lookup_);
      g_object_unref(bus_lookup_);
    }
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  Status create(const std::string& id, TrayRegistrationHandler on_registration) override {
    id_ = id;
    on_registration_ = std::move(on_registration);
    bus_lookup_ = g_cancellable_new();
    g_bus_get(G_BUS_TYPE_SESSION, bus_lookup_, &AppIndicatorBackend::on_bus,
              new std::weak_ptr<AppIndicatorBackend>(weak_from_this()));
    return {};
  }

  Status set_icon(std::string_view png, const std::string& tooltip) override {
    if (folder_.empty()) {
      auto base = ensure_private_temp_dir();
      if (!base.ok()) return std::move(base).take_failure();
      std::string pattern = (*base / "tray-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return failure(io_error_code(IoError::from_errno(errno)));
      folder_ = pattern;
    }
    // A new name for every picture: hosts cache pictures by name.
    const std::string name = id_ + "-" + std::to_string(++icon_serial_);
    const std::filesystem::path file = folder_ / (name + ".png");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure(io_error_code(IoError::from_errno(errno)));
    std::string_view rest = png;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(file.c_str());
        return failure(io_error_code(IoError::from_errno(error)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    // The picture before this one may still be read by the host; older ones are gone.
    if (!previous_icon_.empty()) ::unlink(previous_icon_.c_str());
    previous_icon_ = current_icon_;
    current_icon_ = file;
    current_name_ = name;
    tooltip_ = tooltip;
    if (indicator_ != nullptr) show_icon();
    return {};
  }

  void set_title(const std::string& title) override {
    title_ = title;
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, title_.c_str());
  }

  // An indicator has no tooltip of its own; the picture's description is read out instead.
  void set_tooltip(const std::string& tooltip) override {
    tooltip_ = tooltip;
    if (indicator_ != nullptr && !current_name_.empty()) {
      app_indicator_set_icon_full(indicator_, current_name_.c_str(), tooltip_.c_str());
    }
  }

  Status set_menu(const std::vector<MenuItem>& items, TrayItemHandler on_item) override {
    auto activation = std::make_shared<MenuActivation>();
    activation->on_action = std::move(on_item);
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    append_gtk_menu_items(menu, items, activation);
    gtk_widget_show_all(menu);
    if (indicator_ != nullptr) app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = menu;
    return {};
  }

  void set_visible(bool visible) override {
    visible_ = visible;
    if (indicator_ != nullptr) show_status();
  }

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<AppIndicatorBackend>> weak(static_cast<std::weak_ptr<AppIndicatorBackend>*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    std::shared_ptr<AppIndicatorBackend> self = weak->lock();
    if (!self) {
      if (bus != nullptr) g_object_unref(bus);
      g_clear_error(&error);
      return;
    }
    g_clear_object(&self->bus_lookup_);
    if (bus == nullptr) {
      std::cerr << "[tray] no session bus: " << (error != nullptr ? error->message : "unknown error") << std::endl;
      g_clear_error(&error);
      self->report(TrayRegistration::no_host);
      return;
    }
    self->bus_ = bus;
    self->make_indicator();
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<AppIndicatorBackend*>(data);
    if (self->registration_) self->registration_->indicator_connected(connected != FALSE);
  }

  void make_indicator() {
    // The icon name is set with the first picture; the indicator wants a name at once.
    indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) {
      std::cerr << "[tray] the indicator could not be made" << std::endl;
      report(TrayRegistration::failed);
      return;
    }
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(&AppIndicatorBackend::on_connection_changed), this);
    if (!current_name_.empty()) show_icon();
    if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    if (menu_ != nullptr) app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    show_status();
    registration_ = std::make_unique<TrayRegistrationWatch>(
        bus_, indicator_item_path(id_), id_, timing_, [this](TrayRegistration now) { report(now); });
  }

  void show_icon() {
    app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
    app_indicator_set_icon_full(indicator_, current_name_.c_str(), tooltip_.c_str());
  }

  void show_status() {
    app_indicator_set_status(indicator_, visible_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  void report(TrayRegistration registration) {
    if (TrayRegistrationHandler handler = on_registration_) handler(registration);
  }

  TrayRegistrationTiming timing_;
  std::string id_;
  TrayRegistrationHandler on_registration_;
  GCancellable* bus_lookup_ = nullptr;  // while the session bus is being connected
  GDBusConnection* bus_ = nullptr;      // our reference
  AppIndicator* indicator_ = nullptr;   // made once the bus is there
  std::unique_ptr<TrayRegistrationWatch> registration_;
  GtkWidget* menu_ = nullptr;  // our reference
  std::filesystem::path folder_;
  std::filesystem::path current_icon_, previous_icon_;
  std::string current_name_, tooltip_, title_;
  bool visible_ = false;
  unsigned icon_serial_ = 0;
};

}  // namespace

std::shared_ptr<TrayBackend> make_appindicator_tray_backend(TrayRegistrationTiming timing) {
  return std::make_shared<AppIndicatorBackend>(timing);
}

}  // namespace kelvo::desktop
