// Window states between two runs of a DesktopApp: the first run's windows are resized,
// moved, maximised, made full screen and hidden, the file then holds their states, and a
// second run creates the windows as they were left (but shown).
//
// The display has no window manager, so the test plays its part where one is needed:
// it sets the _NET_WM_STATE property of a window as a window manager does when it
// maximises it or makes it full screen.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <vector>

#include "base/json.h"

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/window_state.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kScenarioMode = "window-state-scenario";

fs::path state_folder(const ScenarioContext& context) { return context.dir / "window-state"; }

// Runs `then` on the main loop once `ready()` holds (checked every 20 ms).
void when(std::function<bool()> ready, std::function<void()> then) {
  struct Wait {
    std::function<bool()> ready;
    std::function<void()> then;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        if (!wait->ready()) return G_SOURCE_CONTINUE;
        wait->then();
        return G_SOURCE_REMOVE;
      },
      new Wait{std::move(ready), std::move(then)}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

// What a window manager does to a window it maximises or makes full screen.
void set_wm_state(GtkWindow* window, std::initializer_list<const char*> states) {
  std::vector<GdkAtom> atoms;
  for (const char* state : states) atoms.push_back(gdk_atom_intern_static_string(state));
  gdk_property_change(gtk_widget_get_window(GTK_WIDGET(window)), gdk_atom_intern_static_string("_NET_WM_STATE"),
                      gdk_atom_intern_static_string("ATOM"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(atoms.data()), static_cast<gint>(atoms.size()));
}

bool has_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & state) != 0;
}

bool geometry_is(GtkWindow* window, int width, int height, int x, int y) {
  int w = 0, h = 0, wx = 0, wy = 0;
  gtk_window_get_size(window, &w, &h);
  gtk_window_get_position(window, &wx, &wy);
  return w == width && h == height && wx == x && wy == y;
}

json observe(GtkWindow* window) {
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(window, &w, &h);
  gtk_window_get_position(window, &x, &y);
  return {{"size", {w, h}},
          {"position", {x, y}},
          {"maximized", gtk_window_is_maximized(window) != FALSE},
          {"fullscreen", has_state(window, GDK_WINDOW_STATE_FULLSCREEN)},
          {"visible", gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE}};
}

void add_windows(DesktopApp& app) {
  app.add_window(testing::probe_window("main", "about:blank", false));
  app.add_window(testing::probe_window("aux", "about:blank", false));
}

// "main": 900x700 at (120, 90), maximised, then hidden; "aux": 500x400 at (300, 200),
// full screen. The file is looked at once the delayed save has written the states,
// while the app still runs; hiding "main" is saved at exit.
int scenario_change(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_window_state_folder(state_folder(context));
  add_windows(app);
  app.on_run_event([&](DesktopApp& a, RunEventKind kind) {
    if (kind != RunEventKind::ready) return;
    auto* main = GTK_WINDOW(a.native_window("main"));
    auto* aux = GTK_WINDOW(a.native_window("aux"));
    when([=] { return gtk_widget_get_mapped(GTK_WIDGET(main)) && gtk_widget_get_mapped(GTK_WIDGET(aux)); },
         [&, main, aux] {
           gtk_window_resize(main, 900, 700);
           gtk_window_move(main, 120, 90);
           gtk_window_resize(aux, 500, 400);
           gtk_window_move(aux, 300, 200);
           when([=] { return geometry_is(main, 900, 700, 120, 90) && geometry_is(aux, 500, 400, 300, 200); },
                [&, main, aux] {
                  set_wm_state(main, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
                  set_wm_state(aux, {"_NET_WM_STATE_FULLSCREEN"});
                  when([&] {
                         const WindowStateStore saved = load_window_state(state_folder(context));
                         return saved.contains("main") && saved.at("main").maximized && saved.contains("aux") &&
                                saved.at("aux").fullscreen;
                       },
                       [&, main] {
                         seen["saved_while_running"] = true;
                         seen["maximized_before_hiding"] = gtk_window_is_maximized(main) != FALSE;
                         gtk_widget_hide(GTK_WIDGET(main));
                         a.exit(0);
                       });
                });
         });
  });
  return testing::run_app(app, context);
}

// The same windows again: observed as they come up.
int scenario_restore(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_window_state_folder(state_folder(context));
  add_windows(app);
  app.on_run_event([&](DesktopApp& a, RunEventKind kind) {
    if (kind != RunEventKind::ready) return;
    auto* main = GTK_WINDOW(a.native_window("main"));
    auto* aux = GTK_WINDOW(a.native_window("aux"));
    when([=] { return gtk_widget_get_mapped(GTK_WIDGET(main)) && gtk_widget_get_mapped(GTK_WIDGET(aux)); },
         [&, main, aux] {
           seen["main"] = observe(main);
           seen["aux"] = observe(aux);
           a.exit(0);
         });
  });
  return testing::run_app(app, context);
}

constexpr testing::Scenario kScenarios[] = {
    {"change", scenario_change},
    {"restore", scenario_restore},
};

const testing::ChildMode kMode(kScenarioMode, [] { return testing::run_scenario_child(kScenarios); });

class WindowStateRestoreTest : public testing::DesktopScenarioTest {
 protected:
  WindowStateRestoreTest() : DesktopScenarioTest(kScenarioMode) {}
};

TEST_F(WindowStateRestoreTest, ASecondRunCreatesTheWindowsAsTheFirstLeftThem) {
  const testing::ScenarioRun first = run("change");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  EXPECT_EQ(first.seen["saved_while_running"], true);
  EXPECT_EQ(first.seen["maximized_before_hiding"], true);

  // The size and position kept are the normal ones; the hidden window stays maximised.
  const json file = json::parse(testing::read_text(first.dir / "window-state" / ".window-state.json"),
                                nullptr, false);
  EXPECT_EQ(file, json::parse(R"({
    "main": {"width": 900, "height": 700, "x": 120, "y": 90, "maximized": true, "fullscreen": false,
             "visible": false, "decorated": true},
    "aux": {"width": 500, "height": 400, "x": 300, "y": 200, "maximized": false, "fullscreen": true,
            "visible": true, "decorated": true}
  })")) << file.dump(2) << "\n" << first.output;

  const testing::ScenarioRun second = run("restore");
  ASSERT_EQ(second.exit_code, 0) << second.output;
  // "main" was hidden at exit but is shown again: its config asks for it.
  EXPECT_EQ(second.seen["main"], json::parse(R"({"size": [900, 700], "position": [120, 90], "maximized": true,
                                                 "fullscreen": false, "visible": true})"))
      << second.output;
  EXPECT_EQ(second.seen["aux"], json::parse(R"({"size": [500, 400], "position": [300, 200], "maximized": false,
                                                "fullscreen": true, "visible": true})"))
      << second.output;
}

}  // namespace
}  // namespace kelvo::desktop
