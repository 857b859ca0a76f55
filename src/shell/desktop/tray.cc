#include "shell/desktop/tray.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/io_error.h"
#include "shell/desktop/gtk_menu_builder.h"
#include "os/folders/private_temp_dir.h"

namespace kelvo::desktop {
namespace {

// True when `png` is a whole PNG picture (signature to end chunk) that decodes.
bool decodes_as_png(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  if (png.size() > kTrayIconMaxBytes || !png.starts_with(kSignature) || !png.ends_with(kEnd)) return false;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr) &&
            gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return ok;
}

class AppIndicatorBackend : public TrayBackend {
 public:
  ~AppIndicatorBackend() override {
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  Status create(const std::string& id) override {
    id_ = id;
    // The icon name is set with the first picture; the indicator wants a name at once.
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return failure("tray_failed");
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
    app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), tooltip.c_str());
    // The picture before this one may still be read by the host; older ones are gone.
    if (!previous_icon_.empty()) ::unlink(previous_icon_.c_str());
    previous_icon_ = current_icon_;
    current_icon_ = file;
    current_name_ = name;
    return {};
  }

  void set_title(const std::string& title) override { app_indicator_set_title(indicator_, title.c_str()); }

  // An indicator has no tooltip of its own; the picture's description is read out instead.
  void set_tooltip(const std::string& tooltip) override {
    if (!current_name_.empty()) {
      app_indicator_set_icon_full(indicator_, current_name_.c_str(), tooltip.c_str());
    }
  }

  Status set_menu(const std::vector<MenuItem>& items, TrayItemHandler on_item) override {
    auto activation = std::make_shared<MenuActivation>();
    activation->on_action = std::move(on_item);
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    append_gtk_menu_items(menu, items, activation);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = menu;
    return {};
  }

  void set_visible(bool visible) override {
    app_indicator_set_status(indicator_,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

 private:
  std::string id_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;  // our reference
  std::filesystem::path folder_;
  std::filesystem::path current_icon_, previous_icon_;
  std::string current_name_;
  unsigned icon_serial_ = 0;
};

bool has_enabled_action(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (!item.enabled) continue;
    if (item.kind == MenuItemKind::action && item.id == id) return true;
    if (item.kind == MenuItemKind::submenu && has_enabled_action(item.children, id)) return true;
  }
  return false;
}

}  // namespace

bool status_notifier_watcher_present() {
  // A connection of our own: the shared one would keep the bus open for good.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const std::string name(kStatusNotifierWatcherName);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  bool present = false;
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return present;
}

std::shared_ptr<TrayBackend> make_appindicator_tray_backend() {
  return std::make_shared<AppIndicatorBackend>();
}

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options, TrayItemHandler on_item,
                                           std::shared_ptr<TrayBackend> backend) {
  if (options.id.empty() || !decodes_as_png(options.icon_png) || !validate_menu(options.menu).ok()) {
    return failure("invalid_input");
  }
  std::unique_ptr<Tray> tray(new Tray());
  tray->id_ = options.id;
  tray->tooltip_ = options.tooltip;
  tray->on_item_ = std::move(on_item);
  tray->backend_ = backend ? std::move(backend) : make_appindicator_tray_backend();
  TrayBackend& b = *tray->backend_;
  if (auto created = b.create(options.id); !created.ok()) return std::move(created).take_failure();
  if (auto icon = b.set_icon(options.icon_png, options.tooltip); !icon.ok()) {
    return std::move(icon).take_failure();
  }
  b.set_title(options.title);
  if (auto menu = tray->set_menu(options.menu); !menu.ok()) return std::move(menu).take_failure();
  b.set_visible(true);
  return tray;
}

Tray::~Tray() = default;

Status Tray::set_menu(const std::vector<MenuItem>& items) {
  if (!validate_menu(items).ok()) return failure("invalid_input");
  return backend_->set_menu(items, on_item_);
}

Status Tray::set_icon_png(std::string_view png) {
  if (!decodes_as_png(png)) return failure("invalid_input");
  return backend_->set_icon(png, tooltip_);
}

void Tray::set_title(const std::string& title) { backend_->set_title(title); }

void Tray::set_tooltip(const std::string& tooltip) {
  tooltip_ = tooltip;
  backend_->set_tooltip(tooltip);
}

void Tray::set_visible(bool visible) { backend_->set_visible(visible); }

Status RecordingTrayBackend::create(const std::string& new_id) {
  id = new_id;
  return {};
}

Status RecordingTrayBackend::set_icon(std::string_view png, const std::string& new_tooltip) {
  icon_png = std::string(png);
  tooltip = new_tooltip;
  return {};
}

void RecordingTrayBackend::set_title(const std::string& new_title) { title = new_title; }

void RecordingTrayBackend::set_tooltip(const std::string& new_tooltip) { tooltip = new_tooltip; }

Status RecordingTrayBackend::set_menu(const std::vector<MenuItem>& items, TrayItemHandler on_item) {
  menu = items;
  on_item_ = std::move(on_item);
  ++menu_sets;
  return {};
}

void RecordingTrayBackend::set_visible(bool now_visible) { visible = now_visible; }

bool RecordingTrayBackend::choose(std::string_view item_id) {
  if (!has_enabled_action(menu, item_id)) return false;
  if (on_item_) on_item_(item_id);
  return true;
}

}  // namespace kelvo::desktop

