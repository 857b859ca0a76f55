// The desktop's tray back end (tray.h): a StatusNotifierItem exported with GDBus, its
// menu served by libdbusmenu-glib. No toolkit: only GLib and GIO.
//
// The item is exported once the session bus is connected; what the Tray sets before that
// is kept and shown when it is. Each time the StatusNotifier watcher appears on the bus
// the item asks it once to register it; a TrayRegistrationWatch sees the icon registered
// (asking again on its behalf when that first request goes unanswered) and reports where
// it stands.
#include <fcntl.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/io_error.h"
#include "os/folders/private_temp_dir.h"
#include "shell/desktop/tray.h"
#include "shell/desktop/tray_registration.h"

namespace kelvo::desktop {
namespace {

// GDBus takes the item's members from this description: a read of a property listed here goes to
// on_property, and a method call whose arguments have other types is refused before on_method sees
// it. A property added here also needs a branch in on_property that returns exactly the declared
// type, because a host unpacks the reply by that type.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
    <signal name="NewIconThemePath"><arg type="s"/></signal>
  </interface>
</node>)xml";

// A label as written: dbusmenu reads one underscore as a mnemonic, two as an underscore.
std::string dbusmenu_label(const std::string& label) {
  // Labels are doubled byte by byte, so "save_as" leaves as "save__as" and is drawn with its
  // single underscore again. UTF-8 text passes through unharmed, since no byte of a multibyte
  // character equals an underscore.
  std::string out;
  for (const char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The items of a tray menu: standard items have no meaning in the tray and are left out,
// and so are separators that would then stand first, last or next to another.
std::vector<const MenuItem*> shown_items(const std::vector<MenuItem>& items) {
  // The result points into `items` and is valid only while that vector lives unchanged. As an
  // example, standard, separator, A, separator, standard, separator, B, separator comes out as A,
  // separator, B.
  std::vector<const MenuItem*> shown;
  for (const auto& item : items) {
    if (item.kind == MenuItemKind::standard) continue;
    // Comparing with the last item kept, not the last one read, is what joins two separators that
    // had only a standard item between them.
    if (item.kind == MenuItemKind::separator && (shown.empty() || shown.back()->kind == MenuItemKind::separator)) {
      continue;
    }
    shown.push_back(&item);
  }
  while (!shown.empty() && shown.back()->kind == MenuItemKind::separator) shown.pop_back();
  return shown;
}

// What one action item needs when it is clicked. The handler is shared by the whole menu, while
// the id is a copy, because the MenuItem tree it came from may be gone by then.
struct ItemBinding {
  std::shared_ptr<const TrayItemHandler> on_item;
  std::string id;
};

// GLib holds the closure while it runs, so the binding outlives this call even when the handler
// replaces the menu and thereby releases the clicked item.
void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  const auto* binding = static_cast<const ItemBinding*>(data);
  if (binding->on_item && *binding->on_item) (*binding->on_item)(binding->id);
}

// Runs when GLib finalizes the closure, which happens once the menu item that carries it is gone.
// That ties the life of each binding to its menu item.
void free_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

// Builds the menu depth first: a submenu's children are complete before the submenu itself is hung
// under `parent`. Separators are tidied separately at each level, because every level goes through
// shown_items on its own.
void append_items(DbusmenuMenuitem* parent, const std::vector<MenuItem>& items,
                  const std::shared_ptr<const TrayItemHandler>& on_item) {
  for (const MenuItem* item : shown_items(items)) {
    DbusmenuMenuitem* node = dbusmenu_menuitem_new();
    switch (item->kind) {
      case MenuItemKind::separator:
        dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        break;
      case MenuItemKind::submenu:
        dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(item->label).c_str());
        dbusmenu_menuitem_property_set_bool(node, DBUSMENU_MENUITEM_PROP_ENABLED, item->enabled);
        // Without this property a host has no sign that the item opens a further menu.
        dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        append_items(node, item->children, on_item);
        break;
      // Standard items were dropped by shown_items, so only actions arrive here; the second label
      // keeps the switch complete over the enum.
      case MenuItemKind::action:
      case MenuItemKind::standard:
        dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(item->label).c_str());
        dbusmenu_menuitem_property_set_bool(node, DBUSMENU_MENUITEM_PROP_ENABLED, item->enabled);
        // The closure owns the new binding and hands it to free_binding, so it must not be deleted
        // anywhere else.
        g_signal_connect_data(node, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                              new ItemBinding{on_item, item->id}, free_binding, GConnectFlags(0));
        break;
    }
    dbusmenu_menuitem_child_append(parent, node);
    // The parent took its own reference when the child was appended. Dropping ours leaves the tree
    // as the owner, so releasing the root releases every item below it.
    g_object_unref(node);
  }
}

// Two kinds of callback reach this object. One-shot bus calls carry a heap-allocated weak_ptr,
// because their answers may arrive after the object has died. Name watches, the exported object
// and the registration watch carry a plain pointer, so the destructor has to end them before the
// members go.
class StatusNotifierBackend : public TrayBackend, public std::enable_shared_from_this<StatusNotifierBackend> {
 public:
  explicit StatusNotifierBackend(TrayRegistrationTiming timing) : timing_(timing) {}

  ~StatusNotifierBackend() override {
    // The watch goes first because its callback captures `this`; after this line no change of
    // registration is reported from a half-destroyed object.
    registration_.reset();
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    if (requests_ != nullptr) {
      // Cancelling does not suppress the callback: on_registered still runs later, frees its
      // weak_ptr and finds no object to lock.
      g_cancellable_cancel(requests_);
      g_object_unref(requests_);
    }
    if (bus_lookup_ != nullptr) {
      g_cancellable_cancel(bus_lookup_);
      g_object_unref(bus_lookup_);
    }
    if (exported_ != 0) {
      // The host drops the icon once it reads it passive; the object goes with it.
      visible_ = false;
      emit("NewStatus", g_variant_new("(s)", status()));
      // The connection is still needed here and in the signal just before, so our reference to it
      // is dropped only further down.
      g_dbus_connection_unregister_object(bus_, exported_);
    }
    if (server_ != nullptr) g_object_unref(server_);
    if (root_ != nullptr) g_object_unref(root_);
    if (bus_ != nullptr) g_object_unref(bus_);
    if (!folder_.empty()) {
      std::error_code ignored;
      // The error_code overload keeps a failed removal from throwing out of the destructor;
      // leftovers are tolerated.
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // Only starts the connection to the session bus and therefore succeeds every time. A missing bus
  // shows up later, as a no_host report from on_bus. The object must already be owned by a
  // shared_ptr, or weak_from_this() yields an empty pointer and on_bus gives up.
  Status create(const std::string& id, TrayRegistrationHandler on_registration) override {
    id_ = id;
    item_path_ = indicator_item_path(id_);
    on_registration_ = std::move(on_registration);
    bus_lookup_ = g_cancellable_new();
    // GLib delivers the result from the main loop, so the handler cannot be called before this
    // method returns. The allocated weak_ptr belongs to on_bus from here on.
    g_bus_get(G_BUS_TYPE_SESSION, bus_lookup_, &StatusNotifierBackend::on_bus,
              new std::weak_ptr<StatusNotifierBackend>(weak_from_this()));
    return {};
  }

  Status set_icon(std::string_view png, const std::string& tooltip) override {
    // The folder is made with the first picture and kept for the later ones. If making it fails,
    // folder_ stays empty and the next call tries again.
    if (folder_.empty()) {
      auto base = ensure_private_temp_dir();
      if (!base.ok()) return std::move(base).take_failure();
      std::string pattern = (*base / "tray-XXXXXX").string();
      // mkdtemp writes the chosen name over the six X characters, which is why it needs a mutable
      // string, and creates the folder for this user only.
      if (::mkdtemp(pattern.data()) == nullptr) return failure(io_error_code(IoError::from_errno(errno)));
      folder_ = pattern;
      emit("NewIconThemePath", g_variant_new("(s)", folder_.c_str()));
    }
    // A new name for every picture: hosts cache pictures by name.
    const std::string name = id_ + "-" + std::to_string(++icon_serial_);
    // With the default id the first pictures are kelvon-tray-1.png and kelvon-tray-2.png. The
    // serial grows even when a later step fails, so a name is not tried twice.
    const std::filesystem::path file = folder_ / (name + ".png");
    // O_EXCL and O_NOFOLLOW make the open fail if something already stands at that name, a
    // symbolic link included, instead of writing through it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure(io_error_code(IoError::from_errno(errno)));
    std::string_view rest = png;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // A signal arrived before anything was written; the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved before close and unlink, which may overwrite errno. A write of zero bytes sets no
        // errno, so it is reported as EIO. The fields below are still untouched at this point, and
        // the host keeps being told the former picture.
        const int error = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(file.c_str());
        return failure(io_error_code(IoError::from_errno(error)));
      }
      // A write may take only part of the data; the loop goes on with what is left.
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    // The picture before this one may still be read by the host; older ones are gone.
    if (!previous_icon_.empty()) ::unlink(previous_icon_.c_str());
    // Two files remain at most. On the third picture, number 1 is unlinked, number 2 becomes the
    // previous one and number 3 the current one.
    previous_icon_ = current_icon_;
    current_icon_ = file;
    // The name is given without ".png", since an icon name is looked up in the theme folder and
    // the extension is added there.
    icon_name_ = name;
    tooltip_ = tooltip;
    // The signals carry no value. A host answers them by reading the properties, so the fields
    // have to be set before this line.
    emit("NewIcon", nullptr);
    emit("NewToolTip", nullptr);
    return {};
  }

  void set_title(const std::string& title) override {
    title_ = title;
    emit("NewTitle", nullptr);
  }

  void set_tooltip(const std::string& tooltip) override {
    tooltip_ = tooltip;
    emit("NewToolTip", nullptr);
  }

  // The new tree is complete before it replaces the old one, so the server is not seen with a
  // half-built menu. Before the item is exported there is no server yet; root_ then holds the tree
  // until export_item hands it over.
  Status set_menu(const std::vector<MenuItem>& items, TrayItemHandler on_item) override {
    auto handler = std::make_shared<const TrayItemHandler>(std::move(on_item));
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    append_items(root, items, handler);
    if (server_ != nullptr) dbusmenu_server_set_root(server_, root);
    // The server has switched to the new root by now, so releasing the old one frees its items and
    // their bindings.
    if (root_ != nullptr) g_object_unref(root_);
    root_ = root;
    return {};
  }

  void set_visible(bool visible) override {
    visible_ = visible;
    emit("NewStatus", g_variant_new("(s)", status()));
  }

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    // Takes ownership at once, so the weak_ptr is freed on each way out of this function.
    std::unique_ptr<std::weak_ptr<StatusNotifierBackend>> weak(
        static_cast<std::weak_ptr<StatusNotifierBackend>*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    // The strong reference also keeps the object alive through report(), whose handler may drop
    // the Tray and with it the back end.
    std::shared_ptr<StatusNotifierBackend> self = weak->lock();
    if (!self) {
      // The lookup can have succeeded before the cancellation took effect; the connection is then
      // ours to release.
      if (bus != nullptr) g_object_unref(bus);
      g_clear_error(&error);
      return;
    }
    g_clear_object(&self->bus_lookup_);
    if (bus == nullptr) {
      std::cerr << "[tray] no session bus: " << (error != nullptr ? error->message : "unknown error") << std::endl;
      g_clear_error(&error);
      // The lookup is not repeated: without a bus the item stays unexported and its signals are
      // dropped.
      self->report(TrayRegistration::no_host);
      return;
    }
    // Takes over the reference that g_bus_get_finish returned, without adding another.
    self->bus_ = bus;
    self->export_item();
  }

  // The order matters: the item and its menu are on the bus before either watch starts, because a
  // host that hears of the item reads its properties and follows Menu straight away.
  void export_item() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierBackend::on_method, &StatusNotifierBackend::on_property,
                                                nullptr, {}};
    if (node != nullptr) {
      // This fails when the path already carries the interface on this connection. Ids "a-b" and
      // "a_b" would collide that way, as both turn into the same path.
      exported_ = g_dbus_connection_register_object(bus_, item_path_.c_str(), node->interfaces[0], &vtable, this,
                                                    nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    // Covers both failures, a description that does not parse and an object that cannot be
    // registered, since exported_ stays 0 in either case.
    if (exported_ == 0) {
      std::cerr << "[tray] the icon could not be put on the bus: " << (error ? error->message : "unknown error")
                << std::endl;
      g_clear_error(&error);
      report(TrayRegistration::failed);
      return;
    }
    server_ = dbusmenu_server_new(menu_path().c_str());
    // A menu set before the bus was connected is served from here on.
    if (root_ != nullptr) dbusmenu_server_set_root(server_, root_);
    registration_ = std::make_unique<TrayRegistrationWatch>(bus_, item_path_, id_, timing_,
                                                            [this](TrayRegistration now) { report(now); });
    watcher_watch_ = g_bus_watch_name_on_connection(bus_, std::string(kStatusNotifierWatcherName).c_str(),
                                                    G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifierBackend::on_watcher,
                                                    &StatusNotifierBackend::on_watcher_gone, this, nullptr);
  }

  // For the default id this gives /org/ayatana/NotificationItem/kelvon_tray/Menu. The server and
  // the Menu property both use it, so they cannot drift apart.
  std::string menu_path() const { return item_path_ + "/Menu"; }
  const char* status() const { return visible_ ? "Active" : "Passive"; }

  // Asks the watcher that has appeared to register the item, once.
  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierBackend*>(data);
    // A request to an earlier watcher says nothing about this one, so its answer must no longer
    // count as a registration.
    if (self->requests_ != nullptr) g_cancellable_cancel(self->requests_);
    g_clear_object(&self->requests_);
    self->requests_ = g_cancellable_new();
    // NO_AUTO_START asks only a watcher that is running and does not have the bus launch one.
    g_dbus_connection_call(self->bus_, std::string(kStatusNotifierWatcherName).c_str(), kStatusNotifierWatcherPath,
                           kStatusNotifierWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->item_path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           -1, self->requests_, &StatusNotifierBackend::on_registered,
                           new std::weak_ptr<StatusNotifierBackend>(self->weak_from_this()));
  }

  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierBackend*>(data);
    if (self->requests_ != nullptr) g_cancellable_cancel(self->requests_);
    g_clear_object(&self->requests_);
    // The registration watch follows the same bus name itself. Whichever of the two callbacks runs
    // first, the state ends as no_host.
    if (self->registration_) self->registration_->indicator_connected(false);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<StatusNotifierBackend>> weak(
        static_cast<std::weak_ptr<StatusNotifierBackend>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);
    // A cancelled request lands here as well, not only a refusal or a timeout.
    if (reply == nullptr) return;  // the registration watch asks again
    g_variant_unref(reply);
    if (std::shared_ptr<StatusNotifierBackend> self = weak->lock(); self && self->registration_) {
      // A late answer still counts: it turns even a state of failed into registered.
      self->registration_->indicator_connected(true);
    }
  }

  // The host's clicks on the icon itself: the menu is all the icon does.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
    // An empty reply is still needed, or the caller would wait until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Values are read from the fields at the moment of the call. What was set before the export
  // therefore reaches the host without having been signalled.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierBackend*>(data);
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id_.c_str());
    if (p == "Title") return g_variant_new_string(self->title_.c_str());
    if (p == "Status") return g_variant_new_string(self->status());
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconThemePath") return g_variant_new_string(self->folder_.c_str());
    if (p == "IconName") return g_variant_new_string(self->icon_name_.c_str());
    if (p == "IconAccessibleDesc") return g_variant_new_string(self->tooltip_.c_str());
    if (p == "AttentionIconName") return g_variant_new_string("");
    if (p == "ToolTip") {
      // The tooltip text goes into the title slot and the description stays empty. An array
      // without elements cannot show its own type, so the type is named explicitly.
      return g_variant_new("(s@a(iiay)ss)", self->icon_name_.c_str(), g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->tooltip_.c_str(), "");
    }
    // Tells the host to open the menu on a click instead of calling Activate, which does nothing
    // here.
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(self->menu_path().c_str());
    // GDBus expects an error to be set whenever a null value is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // Tells the host a property changed; nothing before the item is on the bus.
  void emit(const char* signal, GVariant* parameters) {
    if (exported_ == 0) {
      // A fresh GVariant is floating and is normally consumed by the emit call. Here it is claimed
      // and released at once so that it does not leak.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, item_path_.c_str(), kStatusNotifierItemInterface, signal, parameters, nullptr);
  }

  void report(TrayRegistration registration) {
    // Calls a copy, because the handler may destroy this object and on_registration_ along with
    // it.
    if (TrayRegistrationHandler handler = on_registration_) handler(registration);
  }

  TrayRegistrationTiming timing_;
  std::string id_, item_path_;
  TrayRegistrationHandler on_registration_;
  GCancellable* bus_lookup_ = nullptr;  // while the session bus is being connected
  GDBusConnection* bus_ = nullptr;      // our reference
  guint exported_ = 0;                  // the item's registration on the bus
  DbusmenuServer* server_ = nullptr;    // made with the item
  DbusmenuMenuitem* root_ = nullptr;    // the menu's root; our reference
  guint watcher_watch_ = 0;
  GCancellable* requests_ = nullptr;  // our registration request to the watcher in flight
  // Null until the item is exported; its callback points back at this object.
  std::unique_ptr<TrayRegistrationWatch> registration_;
  std::filesystem::path folder_;
  std::filesystem::path current_icon_, previous_icon_;
  std::string icon_name_, tooltip_, title_;
  // Starts passive, so an item exported early stays hidden until set_visible(true).
  bool visible_ = false;
  unsigned icon_serial_ = 0;
};

}  // namespace

// Shared ownership is required, not a convenience: create() and on_watcher() take weak references
// from the object itself.
std::shared_ptr<TrayBackend> make_status_notifier_tray_backend(TrayRegistrationTiming timing) {
  return std::make_shared<StatusNotifierBackend>(timing);
}

}  // namespace kelvo::desktop
