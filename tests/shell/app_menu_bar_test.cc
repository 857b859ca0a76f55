// The menu bar slot of a DesktopApp window (WindowConfig::menu_bar): hidden while
// empty, filled by set_menu_bar, its items reaching the menu-event handler and its edit
// items the page in the webview.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/menu_model.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

using nlohmann::json;
using testing::ScenarioContext;
using M = MenuItem;

// Both the child mode and the fixture below use this name, so the scenario a test asks for is
// found under the same mode.
constexpr const char* kScenarioMode = "app-menu-bar-scenario";

// The direct children only, in the container's order. The pointers are borrowed: they last as long
// as the container keeps the widgets.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* c = list; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(list);
  return out;
}

// The item `label` of the submenu `menu` of `bar`, or null.
GtkMenuItem* menu_item(GtkWidget* bar, const std::string& menu, const std::string& label) {
  // Labels must match exactly, and separators are passed over because they carry no text to
  // compare. The first match wins.
  for (GtkWidget* top : children(bar)) {
    if (menu != gtk_menu_item_get_label(GTK_MENU_ITEM(top))) continue;
    for (GtkWidget* item : children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))) {
      if (!GTK_IS_SEPARATOR_MENU_ITEM(item) && label == gtk_menu_item_get_label(GTK_MENU_ITEM(item))) {
        return GTK_MENU_ITEM(item);
      }
    }
  }
  return nullptr;
}

// Fills `seen` step by step while the app runs, and the test checks those entries afterwards. The
// page drives it: its "menu_ready" call starts the menu checks, and its "report" call ends the
// run.
int scenario_menu(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_asset_override_dir_for_testing(testing::pages_dir().string());
  WindowConfig main = testing::probe_window("main", "probe.html?scenario=menu");
  main.menu_bar = true;
  app.add_window(main);
  // This window does not ask for a menu bar, so its content box shows what a window holds without
  // the slot.
  app.add_window(testing::probe_window("plain", "about:blank", false));
  seen["menu_events"] = json::array();
  app.on_menu_event([&](DesktopApp&, std::string_view id) { seen["menu_events"].push_back(id); });
  // Declared outside the handler because the bar is found during "menu_ready" and needed again
  // during "report". The handlers can capture locals by reference since run_app is called before
  // this function returns.
  GtkWidget* bar = nullptr;
  app.on_invoke([&](PageInvocation call) {
    if (call.name == "menu_ready") {
      call.respond(true, "null");
      GtkWidget* box = GTK_WIDGET(app.native_content_box("main"));
      // The bar has to be the first of exactly two children, which places it above the webview.
      bar = children(box).front();
      seen["above_the_webview"] = GTK_IS_MENU_BAR(bar) && children(box).size() == 2;
      seen["hidden_while_empty"] = !gtk_widget_get_visible(bar);
      seen["plain_window_children"] = children(GTK_WIDGET(app.native_content_box("plain"))).size();
      // An action with an empty id is refused as "invalid_input", and the next line checks that
      // the refused menu did not make the bar appear.
      seen["refused"] = app.set_menu_bar("main", {M::action("", "No id")}).error();
      seen["still_hidden"] = !gtk_widget_get_visible(bar);
      const Status set = app.set_menu_bar(
          "main", {M::submenu("Edit", {M::standard_item(StandardAction::copy, "Copy"),
                                       M::standard_item(StandardAction::select_all, "Select All")}),
                   M::submenu("App", {M::action("probe_item", "Probe item", true, "CmdOrCtrl+Shift+P")})});
      seen["set_ok"] = set.ok();
      seen["shown_with_menus"] = gtk_widget_get_visible(bar) != FALSE;
      // Activates the item without opening its menu. This gives the first "probe_item" event; the
      // accelerator below gives the second.
      gtk_menu_item_activate(menu_item(bar, "App", "Probe item"));
      const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
      // "CmdOrCtrl" is Control here, so Control, Shift and p are sent to the window's accelerator
      // groups. The result is true only if one of them handled the keys.
      seen["accelerator_taken"] =
          gtk_accel_groups_activate(G_OBJECT(app.native_window("main")), GDK_KEY_p, ctrl_shift) != FALSE;
      // Select All comes before "menu-check" so that the selection has been requested by the time
      // the page is told to look.
      gtk_menu_item_activate(menu_item(bar, "Edit", "Select All"));
      app.emit_to("main", "menu-check", "null");
    } else if (call.name == "report") {
      // Kept as the page sent it; the test compares it with the selected text.
      seen["report"] = testing::args_of(call);
      call.respond(true, "null");
      (void)app.set_menu_bar("main", {});
      // An empty menu list hides the bar again, so the slot returns to its starting state.
      seen["hidden_when_emptied"] = !gtk_widget_get_visible(bar);
      // The only place where the scenario ends the app itself, so a page that never reports does
      // not reach this exit.
      app.exit(0);
    } else {
      // Any other call gets a failure reply that names it, so the page is not left waiting for an
      // answer.
      call.respond(false, json("unexpected " + call.name).dump());
    }
  });
  return testing::run_app(app, context);
}

constexpr testing::Scenario kScenarios[] = {{"menu", scenario_menu}};

// Constructed at namespace scope, so the mode is set up before any test asks for it.
const testing::ChildMode kMode(kScenarioMode, [] { return testing::run_scenario_child(kScenarios); });

class AppMenuBarTest : public testing::DesktopScenarioTest {
 protected:
  AppMenuBarTest() : DesktopScenarioTest(kScenarioMode) {}
};

TEST_F(AppMenuBarTest, TheBarAboveTheWebviewShowsOnceFilledAndActsOnThePage) {
  const testing::ScenarioRun r = run("menu");
  // Checked first and fatally, with the child's output attached, because the entries below mean
  // little if the scenario did not finish.
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["above_the_webview"], true) << r.seen.dump();
  EXPECT_EQ(r.seen["hidden_while_empty"], true);
  EXPECT_EQ(r.seen["plain_window_children"], 1);  // only the webview
  EXPECT_EQ(r.seen["refused"], "invalid_input");
  EXPECT_EQ(r.seen["still_hidden"], true);
  EXPECT_EQ(r.seen["set_ok"], true);
  EXPECT_EQ(r.seen["shown_with_menus"], true);
  EXPECT_EQ(r.seen["accelerator_taken"], true);
  // Chosen from the menu, then through its accelerator.
  EXPECT_EQ(r.seen["menu_events"], json::parse(R"(["probe_item", "probe_item"])"));
  // Select All went to the webview: the page's text is selected.
  EXPECT_EQ(r.seen["report"], json::parse(R"({"selection": "Menu probe text"})"));
  EXPECT_EQ(r.seen["hidden_when_emptied"], true);
}

}  // namespace
}  // namespace kelvo::desktop
