/*
 * Checks the tray at three levels: Tray against a recording back end, the item tree turned into a
 * GtkMenu, and the desktop's indicator in a child process on a private D-Bus. In the last case the
 * test plays the StatusNotifierWatcher, and the child reports on stdout, so the tests wait for its
 * lines and for the calls their watcher received. tray_png() and tray_menu() serve both as input
 * and as expected values, in parent and child alike, and so must give the same result each time.
 * Tests whose bus or toolkit cannot start are skipped.
 */
#include "shell/desktop/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>

#include "support/temp_folder.h"
#include "shell/desktop/gtk_menu_builder.h"
#include "shell/desktop/tray_registration.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace kelvo::testing;
using M = MenuItem;

// A 58 x 58 RGBA picture as PNG bytes.
std::string tray_png(guint32 rgba = 0x2060c0ff) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 58, 58);
  // A new pixbuf has undefined pixels, so the fill is also what makes the bytes repeatable. The
  // colour is read as RRGGBBAA: 0x2060c0ff is red 0x20, green 0x60, blue 0xc0, fully opaque.
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  // PNG data contains zero bytes, so the string is built with the size. The buffer belongs to the
  // caller and is freed once copied.
  std::string png(data, size);
  g_free(data);
  return png;
}

// A menu shaped like the tray's.
std::vector<MenuItem> tray_menu() {
  // A false third argument makes an item disabled. The tests use tray_status for that case and the
  // two items under "Recent work" for ids inside a submenu.
  return {
      M::action("tray_show", "Open KELVO"),
      M::separator(),
      M::action("tray_status", "3 files protected", false),
      M::action("tray_weekly_digest", "Weekly protection report…"),
      M::separator(),
      M::action("tray_action_restore", "Restore…", false),
      M::submenu("Recent work", {M::action("tray_recent_0", "poster_final.psd"), M::action("tray_recent_more", "Show more")}),
      M::separator(),
      M::action("tray_quit", "Quit"),
  };
}

// Only the picture and the menu are set here, so the id, title, tooltip and visibility checked
// below are the defaults of TrayOptions and Tray.
TEST(TrayTest, CreatesTheIconAndPassesChosenItemsOn) {
  auto backend = std::make_shared<RecordingTrayBackend>();
  std::vector<std::string> chosen;
  TrayOptions options;
  options.icon_png = tray_png();
  options.menu = tray_menu();
  // The handler refers to chosen, which is declared before the tray and therefore outlives it.
  auto tray = Tray::create(options, [&](std::string_view id) { chosen.emplace_back(id); }, backend);
  ASSERT_TRUE(tray.ok()) << tray.error();
  EXPECT_EQ((*tray)->id(), "kelvon-tray");
  EXPECT_EQ(backend->id, "kelvon-tray");
  EXPECT_EQ(backend->title, "KELVO");
  EXPECT_EQ(backend->tooltip, "KELVO");
  EXPECT_EQ(backend->icon_png, options.icon_png);
  EXPECT_EQ(backend->menu, tray_menu());
  EXPECT_TRUE(backend->visible);

  // choose() tells whether the item was passed on. An item in a submenu counts like any other; a
  // disabled or unknown one gives false and must add nothing to chosen.
  EXPECT_TRUE(backend->choose("tray_recent_0"));
  EXPECT_TRUE(backend->choose("tray_quit"));
  EXPECT_FALSE(backend->choose("tray_status"));  // disabled
  EXPECT_FALSE(backend->choose("nothing"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"tray_recent_0", "tray_quit"}));
}

TEST(TrayTest, TheRegistrationFollowsTheBackEndsReportsWhileTheTrayLives) {
  auto backend = std::make_shared<RecordingTrayBackend>();
  std::vector<std::string> told;
  TrayOptions options;
  options.icon_png = tray_png();
  options.on_registration = [&](TrayRegistration now) { told.emplace_back(tray_registration_name(now)); };
  auto tray = Tray::create(options, nullptr, backend);
  ASSERT_TRUE(tray.ok()) << tray.error();
  // Pending is the state a new tray starts in, so it is readable at once but not told as a change.
  EXPECT_EQ((*tray)->registration(), TrayRegistration::pending);
  EXPECT_TRUE(told.empty());
  // Five reports lead to four calls of on_registration, because the second registered changes
  // nothing. Going back to pending does count as a change.
  for (TrayRegistration now : {TrayRegistration::registered, TrayRegistration::registered, TrayRegistration::no_host,
                               TrayRegistration::pending, TrayRegistration::failed}) {
    backend->report(now);
    EXPECT_EQ((*tray)->registration(), now);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"registered", "no_host", "pending", "failed"}));  // changes only
  // The arrow goes through the Result to the pointer inside it, so this destroys the Tray itself
  // while the test still holds the back end and can report through it.
  tray->reset();
  backend->report(TrayRegistration::registered);  // after the tray: not told
  EXPECT_EQ(told.size(), 4u);
}

TEST(TrayTest, RefusesBadInputAndKeepsWhatItHad) {
  auto backend = std::make_shared<RecordingTrayBackend>();
  TrayOptions options;
  options.icon_png = tray_png();
  const std::string png = options.icon_png;
  // Nothing at all, another format, a picture cut in half and one byte over the limit. The cut one
  // still begins like a PNG, so looking at the first bytes alone would let it pass.
  const std::string not_png[] = {"", "GIF89a....", png.substr(0, png.size() / 2),
                                 std::string(kTrayIconMaxBytes + 1, '\x89')};
  for (const auto& bytes : not_png) {
    SCOPED_TRACE(bytes.size());
    TrayOptions bad = options;
    bad.icon_png = bytes;
    auto refused = Tray::create(bad, nullptr, backend);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "invalid_input");
  }
  // The picture is valid here, which leaves the empty id as the reason for the refusal.
  TrayOptions no_id = options;
  no_id.id.clear();
  EXPECT_FALSE(Tray::create(no_id, nullptr, backend).ok());
  EXPECT_TRUE(backend->id.empty());  // nothing reached the back end

  auto tray = Tray::create(options, nullptr, backend);
  ASSERT_TRUE(tray.ok());
  ASSERT_TRUE((*tray)->set_menu(tray_menu()).ok());
  // Two items with the same id make the menu invalid. It is refused as a whole, and the back end
  // keeps the menu set just before.
  auto menu = (*tray)->set_menu({M::action("a", "A"), M::action("a", "B")});
  ASSERT_FALSE(menu.ok());
  EXPECT_EQ(menu.error(), "invalid_input");
  EXPECT_EQ(backend->menu, tray_menu());
  EXPECT_EQ((*tray)->set_icon_png("not a picture").error(), "invalid_input");
  EXPECT_EQ(backend->icon_png, png);

  // Another colour gives other bytes, so the comparison below can tell the new icon from the one
  // kept after the refusal.
  const std::string red = tray_png(0xff0000ff);
  ASSERT_TRUE((*tray)->set_icon_png(red).ok());
  EXPECT_EQ(backend->icon_png, red);
  (*tray)->set_visible(false);
  EXPECT_FALSE(backend->visible);
}

// One line per item of a GtkMenu: "label", "label (disabled)", "-", or "label >" and the
// submenu's lines indented.
void describe(GtkWidget* menu, const std::string& indent, std::vector<std::string>& out) {
  // The list is a new one but the items in it still belong to the menu, so only the list itself is
  // freed at the end.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i != nullptr; i = i->next) {
    GtkWidget* item = GTK_WIDGET(i->data);
    // Separators are handled first because they have no label to read.
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back(indent + "-");
      continue;
    }
    std::string line = indent + gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (!gtk_widget_get_sensitive(item)) line += " (disabled)";
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    out.push_back(line + (sub ? " >" : ""));
    if (sub) describe(sub, indent + "  ", out);
  }
  g_list_free(items);
}

// Searches depth first and returns the first item with this label, or null when there is none. The
// result is borrowed from the menu. An item that matches is returned itself, even when it has a
// submenu.
GtkWidget* find_item(GtkWidget* menu, const std::string& label) {
  GtkWidget* found = nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i != nullptr && !found; i = i->next) {
    GtkWidget* item = GTK_WIDGET(i->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
    if (label == gtk_menu_item_get_label(GTK_MENU_ITEM(item))) found = item;
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) found = find_item(sub, label);
  }
  g_list_free(items);
  return found;
}

TEST(TrayMenuTest, TheTreeBecomesAGtkMenuWhoseItemsReportTheirIds) {
  if (auto gtk = ensure_gtk(); !gtk.ok()) GTEST_SKIP() << gtk.error();
  std::vector<std::string> chosen;
  auto activation = std::make_shared<MenuActivation>();
  activation->on_action = [&](std::string_view id) { chosen.emplace_back(id); };
  GtkWidget* menu = gtk_menu_new();
  // Turns the floating reference into one the test owns, so the menu stays valid until the
  // g_object_unref() at the end, even after gtk_widget_destroy().
  g_object_ref_sink(menu);
  std::vector<MenuItem> items = tray_menu();
  // Without a handler for them, standard items are left out, with their separators.
  items.push_back(M::separator());
  items.push_back(M::standard_item(StandardAction::copy));
  // With this one there is a separator to spare at both ends. The expected lines start with "Open
  // KELVO" and end with "Quit", so neither may be left over.
  items.insert(items.begin(), M::separator());
  append_gtk_menu_items(menu, items, activation);

  std::vector<std::string> lines;
  describe(menu, "", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Open KELVO", "-", "3 files protected (disabled)", "Weekly protection report…", "-",
                       "Restore… (disabled)", "Recent work >", "  poster_final.psd", "  Show more", "-", "Quit"}));

  // The first label sits in the submenu, so activation has to work there too. What comes back is
  // the item's id and not its label, in the order of activation.
  for (const char* label : {"poster_final.psd", "Open KELVO", "Quit"}) {
    gtk_menu_item_activate(GTK_MENU_ITEM(find_item(menu, label)));
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"tray_recent_0", "tray_show", "tray_quit"}));

  // The items keep their handler alive; clearing the menu lets it go.
  std::weak_ptr<MenuActivation> weak = activation;
  activation.reset();
  EXPECT_FALSE(weak.expired());
  clear_gtk_menu(menu);
  EXPECT_TRUE(weak.expired());
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

// The desktop's tray in a process of its own: shows the icon with the tray menu, prints
// "registration <state>" for each change of its registration and "chosen <id>" for the
// first chosen item, and exits 0.
const ChildMode kTray("tray", [] {
  // No toolkit: the tray needs GLib's main loop only.
  static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  TrayOptions options;
  options.icon_png = tray_png();
  options.menu = tray_menu();
  options.on_registration = [](TrayRegistration now) {
    const std::string_view name = tray_registration_name(now);
    // A string_view need not end in a zero byte, so its length is passed as the precision.
    std::printf("registration %.*s\n", static_cast<int>(name.size()), name.data());
    // Output that does not go to a terminal is buffered in blocks. Without the flush the parent
    // would wait for a line that is still held in this process.
    std::fflush(stdout);
  };
  // No back end is passed, unlike in the tests above, so this is the desktop's own tray.
  auto tray = Tray::create(options, [](std::string_view id) {
    std::printf("chosen %.*s\n", static_cast<int>(id.size()), id.data());
    std::fflush(stdout);
    g_main_loop_quit(loop);
  });
  if (!tray.ok()) {
    std::printf("error %s\n", tray.error().c_str());
    return 1;
  }
  // Ends the child after a minute if no item is ever chosen. The exit code is 0 in that case as
  // well, so a test has to look for the "chosen" line to know that a click arrived. The callback
  // goes to C code and cannot capture, which is why loop is static.
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }, nullptr);
  g_main_loop_run(loop);
  // The answer to the click may still be queued: send it before the process ends.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // Returns only when the queued messages are written. g_bus_get_sync() gives the connection the
    // process shares, with a new reference that is dropped afterwards.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  return 0;
});

// The interface the played watcher offers on the bus. The values of the three properties are given
// to BusService::start() by each test.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// FALSE leaves out type annotations, which keeps the expected text short.
std::string print_variant(GVariant* value) {
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

// Reads strings and object paths, as the menu's address may come as a path. A missing or otherwise
// typed value gives a text in brackets, so the comparison in the test fails with a readable
// message.
std::string text_of(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, nullptr);
  if (v == nullptr) return "(absent)";
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "(not a string)";
  g_variant_unref(v);
  return out;
}

// The dbusmenu id of the item labelled `label` in a GetLayout node (ia{sv}av), or -1.
int menu_item_id(GVariant* node, const std::string& label, bool* enabled) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand out the two containers as variants with a reference each, both released at
  // the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  if (text_of(props, "label") == label) {
    found = id;
    gboolean on = TRUE;
    // A dbusmenu item may leave out properties that have their default, and enabled is true by
    // default. *enabled is written only for the item that matches.
    if (!g_variant_lookup(props, "enabled", "b", &on)) on = TRUE;
    *enabled = on;
  }
  // Stops at the first match. The children are an array of variants, so each has to be taken out
  // of its box before the recursion, and both layers are released.
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = menu_item_id(child, label, enabled);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

TEST(TrayDesktopTest, TheIndicatorRegistersWithTheWatcherAndServesItsMenu) {
  auto bus = PrivateBus::start();
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  // Property values are written in GVariant text form. The empty list needs its @as, since nothing
  // in it shows its type. The true tells the tray that a host is there to show icons.
  auto watcher = BusService::start((*bus)->address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                   kWatcherXml, nullptr,
                                   {{"RegisteredStatusNotifierItems", "@as []"},
                                    {"IsStatusNotifierHostRegistered", "true"},
                                    {"ProtocolVersion", "0"}});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  kelvo::testing::TempFolder tmp;
  // Resolved first, because the icon folder's parent is compared with this path below and a
  // symbolic link in the temporary path would make the two differ.
  const fs::path runtime = fs::canonical(tmp.path());
  // The child sees only the private bus and a runtime folder of its own. The empty display
  // variables keep it from reaching a real desktop.
  auto child = ChildProcess::start("tray", {},
                                   {(*bus)->env(), "XDG_RUNTIME_DIR=" + runtime.string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(child.ok()) << child.error();

  ASSERT_TRUE((*watcher)->wait_for([](const auto& calls) {
    for (const auto& c : calls) {
      if (c.method == "RegisterStatusNotifierItem") return true;
    }
    return false;
  })) << (*child)->output();
  BusService::Call registration;
  for (const auto& c : (*watcher)->calls()) {
    if (c.method == "RegisterStatusNotifierItem") registration = c;
  }
  const gchar* item = nullptr;
  // The &s format lends the string without copying it, so item is valid only as long as
  // registration holds the parameters.
  g_variant_get_child(registration.parameters.get(), 0, "&s", &item);
  // An item may register with an object path or with a bus name. In the second case it is found at
  // the standard path.
  const std::string item_path = item[0] == '/' ? item : "/StatusNotifierItem";

  // The request goes over the watcher's connection to the sender of the registration, which is the
  // child, as a tray host would ask.
  auto props = (*watcher)->call(registration.sender, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                                g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(props.ok()) << props.error();
  GVariant* dict = g_variant_get_child_value(props->get(), 0);
  EXPECT_EQ(text_of(dict, "Id"), "kelvon-tray");
  EXPECT_EQ(text_of(dict, "Title"), "KELVO");
  EXPECT_EQ(text_of(dict, "Status"), "Active");
  const fs::path icon_folder = text_of(dict, "IconThemePath");
  const std::string icon_name = text_of(dict, "IconName");
  const std::string menu_path = text_of(dict, "Menu");
  g_variant_unref(dict);
  // The picture is a private file of ours, in our private temporary folder.
  EXPECT_EQ(icon_folder.parent_path(), runtime / "kelvo");
  // IconName comes without the file's ending. The child drew its picture with the same function,
  // so the bytes must be equal.
  EXPECT_EQ(read_text(icon_folder / (icon_name + ".png")), tray_png());
  EXPECT_EQ(fs::status(icon_folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // Clicking "Open KELVO" in the served menu reaches the item handler.
  int open_id = -1;
  // Each starts as the opposite of what is expected, so the checks below pass only if the menu
  // really set them.
  bool enabled = false, status_enabled = true;
  // Asked repeatedly, since the menu may be served later than the icon is registered. The root has
  // id 0 and a missing item gives -1, so only a positive id means that it was found.
  ASSERT_TRUE(wait_until([&] {
    // Parent 0 with depth -1 asks for the whole tree, and the empty list of names for all
    // properties. The reply holds the revision first and the root node second, hence child 1.
    auto layout = (*watcher)->call(registration.sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout.ok()) return false;
    GVariant* root = g_variant_get_child_value(layout->get(), 1);
    open_id = menu_item_id(root, "Open KELVO", &enabled);
    menu_item_id(root, "3 files protected", &status_enabled);
    g_variant_unref(root);
    return open_id > 0;
  }));
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(status_enabled);
  auto clicked = (*watcher)->call(registration.sender, menu_path, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", open_id, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  // The chosen item ends the child's main loop, so it finishes without being killed. Only then can
  // the removed icon folder be checked.
  EXPECT_EQ((*child)->wait(), 0) << (*child)->output();
  EXPECT_NE((*child)->output().find("chosen tray_show\n"), std::string::npos) << (*child)->output();
  EXPECT_FALSE(fs::exists(icon_folder));  // removed with the tray
  EXPECT_NE((*child)->output().find("registration registered\n"), std::string::npos) << (*child)->output();
}

// The icon's registrations the watcher was asked for: (sender, item path).
std::vector<std::pair<std::string, std::string>> registrations(const BusService& watcher) {
  // Listed in order of arrival, so the tests can tell a first registration from a repeated one.
  // The strings are copied and stay valid when the watcher is gone.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : watcher.calls()) {
    if (c.method != "RegisterStatusNotifierItem") continue;
    const gchar* item = nullptr;
    g_variant_get_child(c.parameters.get(), 0, "&s", &item);
    out.emplace_back(c.sender, item);
  }
  return out;
}

// A watcher that leaves the first registration unanswered (as a host that is busy, or
// as when the icon's own registration goes missing): the icon's item is
// registered again on its behalf and reported registered.
TEST(TrayDesktopTest, AnIconLeftUnregisteredIsRegisteredOnItsBehalf) {
  auto bus = PrivateBus::start();
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  auto watcher = BusService::start((*bus)->address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                   kWatcherXml, nullptr,
                                   {{"RegisteredStatusNotifierItems", "@as []"},
                                    {"IsStatusNotifierHostRegistered", "true"},
                                    {"ProtocolVersion", "0"}});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  (*watcher)->leave_unanswered("RegisterStatusNotifierItem", 1);
  kelvo::testing::TempFolder tmp;
  // Started only now, so that its first registration is the one the watcher leaves unanswered.
  auto child = ChildProcess::start("tray", {},
                                   {(*bus)->env(), "XDG_RUNTIME_DIR=" + fs::canonical(tmp.path()).string(), "DISPLAY=",
                                    "WAYLAND_DISPLAY="});
  ASSERT_TRUE(child.ok()) << child.error();

  // The longer limit allows for the time the child needs to give up on the registration that gets
  // no answer.
  ASSERT_TRUE(wait_until([&] { return (*child)->output().find("registration registered\n") != std::string::npos; },
                         60s))
      << (*child)->output();
  const auto asked = registrations(**watcher);
  ASSERT_EQ(asked.size(), 2u) << (*child)->output();
  EXPECT_EQ(asked[1], asked[0]);  // the same item, from the same connection
  EXPECT_EQ(asked[1].second, indicator_item_path("kelvon-tray"));
  // Asks the object itself, which shows that the address registered the second time leads to a
  // living item.
  auto id = (*watcher)->call(asked[1].first, asked[1].second, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"));
  ASSERT_TRUE(id.ok()) << id.error();
  // The reply is a tuple of one variant: the angle brackets mark the variant, the comma a tuple
  // with a single member.
  EXPECT_EQ(print_variant(id->get()), "(<'kelvon-tray'>,)");
}

// A tray host that goes (a panel restarted) leaves the icon without a host; the one
// that comes back is asked to register the same item again, and the icon is shown.
TEST(TrayDesktopTest, AWatcherThatComesBackIsAskedToRegisterTheIconAgain) {
  auto bus = PrivateBus::start();
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  // Used twice with the same bus name and path, so the first watcher has to be gone before the
  // second is started.
  const auto start_watcher = [&] {
    return BusService::start((*bus)->address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             kWatcherXml, nullptr,
                             {{"RegisteredStatusNotifierItems", "@as []"},
                              {"IsStatusNotifierHostRegistered", "true"},
                              {"ProtocolVersion", "0"}});
  };
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  kelvo::testing::TempFolder tmp;
  auto child = ChildProcess::start("tray", {},
                                   {(*bus)->env(), "XDG_RUNTIME_DIR=" + fs::canonical(tmp.path()).string(), "DISPLAY=",
                                    "WAYLAND_DISPLAY="});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(wait_until([&] { return (*child)->output().find("registration registered\n") != std::string::npos; }))
      << (*child)->output();
  // Taken while the first watcher still exists, since its list of calls goes with it.
  const auto first = registrations(**watcher);
  ASSERT_EQ(first.size(), 1u);

  watcher->reset();
  // Waiting for this line makes sure the child has noticed the loss before a new watcher appears.
  ASSERT_TRUE(wait_until([&] { return (*child)->output().find("registration no_host\n") != std::string::npos; }))
      << (*child)->output();
  auto again = start_watcher();
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE((*again)->wait_for([](const auto& calls) {
    for (const auto& c : calls) {
      if (c.method == "RegisterStatusNotifierItem") return true;
    }
    return false;
  })) << (*child)->output();
  const auto asked = registrations(**again);
  ASSERT_EQ(asked.size(), 1u);
  // Only the item path is compared. The new watcher has its own list of calls, so its single entry
  // is the repeated registration.
  EXPECT_EQ(asked[0].second, first[0].second);
  const std::string out = (*child)->output();
  // The line "registration registered" is already in the output from the first watcher. Searching
  // from the no_host line on finds only a later one, and as output is only appended the position
  // stays right.
  const size_t gone = out.find("registration no_host\n");
  ASSERT_TRUE(wait_until([&] {
    return (*child)->output().find("registration registered\n", gone) != std::string::npos;
  })) << (*child)->output();
  (*child)->kill_now();
}

}  // namespace
}  // namespace kelvo::desktop
