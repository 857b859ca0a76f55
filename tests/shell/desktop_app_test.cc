// DesktopApp against real GTK windows and WebKit webviews on a private Xvfb: each
// scenario runs in a child process (desktop_scenario.h, child mode
// "desktop-app-scenario") against the pages in desktop_pages/.
#include <gtk/gtk.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

#include "shell/desktop/app_scheme.h"
#include "shell/desktop/asset_mime.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/desktop_services.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/embedded_assets.h"
#include "shell/desktop/link_policy.h"
#include "shell/desktop/notifications.h"
#include "shell/desktop/opener.h"
#include "shell/desktop/single_instance.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::args_of;
using testing::ChildMode;
using testing::pages_dir;
using testing::run_app;
using testing::ScenarioContext;
using testing::ScenarioRun;
using testing::source_dir;

constexpr const char* kScenarioMode = "desktop-app-scenario";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ======================================================================================
// Child side: the scenarios. Each fills `seen` on the main thread and returns run()'s
// exit code.
// ======================================================================================

WindowConfig window(std::string label, std::string page, bool channel = true) {
  return testing::probe_window(std::move(label), std::move(page), channel);
}

const char* run_event_name(RunEventKind kind) {
  switch (kind) {
    case RunEventKind::ready: return "ready";
    case RunEventKind::exit_requested: return "exit_requested";
    case RunEventKind::exit: return "exit";
  }
  return "?";
}

void record_run_events(DesktopApp& app, json& seen) {
  seen["run_events"] = json::array();
  app.on_run_event([&seen](DesktopApp&, RunEventKind kind) { seen["run_events"].push_back(run_event_name(kind)); });
}

// Invocations the page's answers: greet from a worker thread, fail, echo_args, report.
int scenario_commands(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_asset_override_dir_for_testing(pages_dir().string());
  app.add_window(window("main", "probe.html?scenario=commands"));
  app.register_plugin_command("plugin:test|echo", [](DesktopApp&, PageInvocation call) {
    call.respond(true, json{{"echoed", args_of(call)}}.dump());
  });
  std::vector<std::thread> workers;
  app.on_invoke([&](PageInvocation call) {
    if (call.name == "greet") {
      workers.emplace_back([call = std::move(call)] {
        call.respond(true, json("Hello, " + args_of(call)["name"].get<std::string>() + "!").dump());
      });
    } else if (call.name == "fail") {
      call.respond(false, json("nope: denied").dump());
    } else if (call.name == "echo_args") {
      call.respond(true, json{{"args", call.args_json ? json(*call.args_json) : json(nullptr)}}.dump());
    } else if (call.name == "report") {
      seen["report"] = args_of(call);
      seen["label"] = call.window_label;
      seen["title"] = gtk_window_get_title(GTK_WINDOW(app.native_window("main")));
      call.respond(true, "null");
      app.exit(0);
    } else {
      call.respond(false, json("unexpected " + call.name).dump());
    }
  });
  const int code = run_app(app, context);
  for (auto& worker : workers) worker.join();
  return code;
}

// Events: from a worker thread through the app handle to a page listener, unlisten,
// and a page's emit reaching the native listener and every listening page.
int scenario_events(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_asset_override_dir_for_testing(pages_dir().string());
  app.add_window(window("main", "probe.html?scenario=events"));
  app.add_window(window("peer", "probe.html?scenario=peer"));
  std::shared_ptr<AppHandle> handle = app.handle();
  seen["native_heard"] = json::array();
  app.listen("page-said", [&](std::string_view payload) { seen["native_heard"].push_back(json::parse(payload)); });
  std::vector<std::thread> workers;
  bool peer_ready = false;
  std::optional<PageInvocation> waiting_for_peer;
  const auto finish_when_done = [&] {
    if (seen.contains("report") && seen.contains("peer")) app.exit(0);
  };
  app.on_invoke([&](PageInvocation call) {
    if (call.name == "emit_from_worker") {
      workers.emplace_back([call = std::move(call), handle] {
        const json args = args_of(call);
        for (const auto& item : args["events"]) handle->emit(item[0].get<std::string>(), item[1].dump());
        call.respond(true, "null");
      });
    } else if (call.name == "peer_ready") {
      peer_ready = true;
      call.respond(true, "null");
      if (waiting_for_peer) waiting_for_peer->respond(true, "null");
      waiting_for_peer.reset();
    } else if (call.name == "wait_peer") {
      if (peer_ready) call.respond(true, "null");
      else waiting_for_peer = std::move(call);
    } else if (call.name == "report_peer") {
      seen["peer"] = args_of(call);
      call.respond(true, "null");
      finish_when_done();
    } else if (call.name == "report") {
      seen["report"] = args_of(call);
      call.respond(true, "null");
      finish_when_done();
    } else {
      call.respond(false, json("unexpected " + call.name).dump());
    }
  });
  const int code = run_app(app, context);
  for (auto& worker : workers) worker.join();
  return code;
}

// The user closes "main" (kept and hidden by the handler) and "aux" (destroyed).
int scenario_close(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.add_window(window("main", "about:blank", false));
  app.add_window(window("aux", "about:blank", false));
  seen["window_events"] = json::array();
  std::thread worker;
  app.on_window_event([&](DesktopApp& a, WindowEvent& event) {
    if (event.kind == WindowEventKind::close_requested) {
      seen["window_events"].push_back("close_requested " + event.label);
      if (event.label != "main") return;
      event.prevent_close = true;
      a.hide("main");
      a.run_on_main([&] {
        seen["main_after_close"] = {{"exists", app.has_window("main")}, {"visible", app.is_visible("main")}};
        std::thread([&] { seen["main_visible_from_worker"] = app.is_visible("main"); }).join();
        gtk_window_close(GTK_WINDOW(app.native_window("aux")));
      });
    } else if (event.kind == WindowEventKind::destroyed) {
      seen["window_events"].push_back("destroyed " + event.label);
      seen["aux_exists_after_destroy"] = app.has_window("aux");
      // The loop still serves work posted from another thread.
      worker = std::thread([&] { app.run_on_main([&] { app.exit(7); }); });
    }
  });
  app.on_setup([&](DesktopApp& a) -> Status {
    a.run_on_main([&] { gtk_window_close(GTK_WINDOW(app.native_window("main"))); });
    return {};
  });
  const int code = run_app(app, context);
  if (worker.joinable()) worker.join();
  return code;
}

// Pages of other origins in channel windows, and our page in a window without the
// channel: each reports through a navigation that its hook catches.
int scenario_foreign(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_asset_override_dir_for_testing(pages_dir().string());
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(read_file(pages_dir() / "foreign.html").data()),
                                   read_file(pages_dir() / "foreign.html").size());
  const std::string data_url = std::string("data:text/html;base64,") + encoded;
  g_free(encoded);
  app.add_window(window("file-page", "file://" + (pages_dir() / "foreign.html").string()));
  app.add_window(window("data-page", data_url));
  app.add_window(window("no-channel", "probe.html?scenario=nochannel", false));
  const std::string report_prefix = "https://report.invalid/#";
  for (const char* label : {"file-page", "data-page", "no-channel"}) {
    app.set_navigation_hook(label, [&, label = std::string(label)](std::string_view uri) {
      if (!uri.starts_with(report_prefix)) return true;
      gchar* text = g_uri_unescape_string(std::string(uri.substr(report_prefix.size())).c_str(), nullptr);
      seen[label] = json::parse(text != nullptr ? text : "null", nullptr, false);
      g_free(text);
      if (seen.contains("file-page") && seen.contains("data-page") && seen.contains("no-channel")) app.exit(0);
      return false;
    });
  }
  app.on_invoke([&](PageInvocation call) {
    seen["invoked"].push_back(call.name + " from " + call.window_label);
    call.respond(true, "null");
  });
  return run_app(app, context);
}

// The index ("/") from our scheme: CSP, charset, MIME types, 404.
int scenario_csp(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_asset_override_dir_for_testing(pages_dir().string());
  app.add_window(window("main", ""));
  app.on_invoke([&](PageInvocation call) {
    if (call.name == "report") seen["report"] = args_of(call);
    call.respond(true, "null");
    app.exit(0);
  });
  return run_app(app, context);
}

// exit(3) from a worker thread while the loop runs; the handle after run() returned.
int scenario_exit(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.add_window(window("main", "about:blank", false));
  record_run_events(app, seen);
  std::thread worker;
  app.on_setup([&](DesktopApp& a) -> Status {
    worker = std::thread([&a] { a.exit(3); });
    return {};
  });
  std::shared_ptr<AppHandle> handle = app.handle();
  const int code = run_app(app, context);
  worker.join();
  // Both are no-ops now: nothing runs, nothing breaks.
  bool ran_after = false;
  handle->emit("late", "{}");
  app.run_on_main([&] { ran_after = true; });
  seen["ran_after_run"] = ran_after;
  return code;
}

// The running copy's guard, as the program holds it: a launch is taken only while the
// program is not ending. One while it runs is handed over; one after exit() (the guard
// still held while the program's workers stop) is left unanswered and tries again, and
// once the guard is let go it takes the lock: it becomes the program.
int scenario_launch_while_ending(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.add_window(window("main", "about:blank", false));
  std::mutex mu;
  std::condition_variable changed;
  int taken = 0, refused = 0;
  SingleInstance guard([&](std::vector<std::string>, std::string) {
    const bool took = app.run_on_main_unless_ending([] {}, std::chrono::steady_clock::now() + 5s);
    std::lock_guard lock(mu);
    ++(took ? taken : refused);
    changed.notify_all();
    return took;
  });
  auto role = guard.acquire({"kelvon"});
  if (!role.ok() || *role != InstanceRole::primary) return 20;
  auto files = instance_files();
  auto message = launch_message_text({"kelvon"});
  if (!files.ok() || !message.ok()) return 21;
  const auto launch = [&] {
    auto outcome = take_lock_or_hand_over(*files, *message);
    if (!outcome.ok()) return outcome.error();
    return std::string(outcome->handed_over ? "handed over" : "took the lock");
  };
  std::thread running_launch;
  app.on_setup([&](DesktopApp& a) -> Status {
    running_launch = std::thread([&] {
      seen["while_running"] = launch();
      a.exit(0);
    });
    return {};
  });
  const int code = run_app(app, context);
  running_launch.join();
  std::string ending_outcome;
  std::thread ending_launch([&] { ending_outcome = launch(); });
  {
    std::unique_lock lock(mu);
    seen["refused_while_ending"] = changed.wait_for(lock, 30s, [&] { return refused > 0; });
  }
  guard.release();
  ending_launch.join();
  seen["while_ending"] = ending_outcome;
  seen["taken"] = taken;
  return code;
}

int scenario_setup_failure(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.add_window(window("main", "about:blank", false));
  record_run_events(app, seen);
  app.on_setup([](DesktopApp&) -> Status { return failure("boom_code"); });
  return run_app(app, context);
}

// A call made while setup still runs (setup spins the loop until the page has posted
// it) is served only after setup.
int scenario_early(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_asset_override_dir_for_testing(pages_dir().string());
  app.add_window(window("main", "probe.html?scenario=early"));
  bool sent = false;
  bool setup_finished = false;
  app.set_navigation_hook("main", [&](std::string_view uri) {
    if (uri == "https://signal.invalid/sent") sent = true;
    return uri.starts_with(kAppOrigin);
  });
  app.on_setup([&](DesktopApp&) -> Status {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!sent && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    seen["page_signalled_during_setup"] = sent;
    setup_finished = true;
    return {};
  });
  app.on_invoke([&](PageInvocation call) {
    if (call.name == "early") {
      seen["early_served_after_setup"] = setup_finished;
      call.respond(true, json("served").dump());
    } else if (call.name == "report") {
      seen["report"] = args_of(call);
      call.respond(true, "null");
      app.exit(0);
    } else {
      call.respond(false, json("unexpected " + call.name).dump());
    }
  });
  return run_app(app, context);
}

// A real button press and release on the webview at (x, y) with `modifiers` held.
void click_at(GtkWidget* webview, double x, double y, guint modifiers) {
  GdkWindow* target = gtk_widget_get_window(webview);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(target));
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
      event->motion.state = modifiers;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.state = type == GDK_BUTTON_RELEASE ? (modifiers | GDK_BUTTON1_MASK) : modifiers;
    }
    gdk_event_set_device(event, pointer);
    gtk_widget_event(webview, event);
    gdk_event_free(event);
  }
}

// Link clicks in a page of ours: which URLs go to the external opener. With
// `own_opener` the scenario installs an external opener of its own; without, the
// links go to the default one, whose calls reach the application's opener back end.
int links_scenario(const ScenarioContext& context, json& seen, bool own_opener) {
  auto recorder = std::make_shared<RecordingOpenerBackend>();
  DesktopApp app({.services = {.opener = recorder}});
  app.set_asset_override_dir_for_testing(pages_dir().string());
  app.add_window(window("main", "probe.html?scenario=links"));
  seen["opened"] = json::array();
  if (own_opener) app.set_external_link_opener([&](std::string url) { seen["opened"].push_back(url); });
  // The modifiers held for each link of the page, in its order (see probe.js).
  const guint modifiers[] = {0, 0, GDK_SHIFT_MASK, GDK_CONTROL_MASK, GDK_MOD1_MASK, 0, 0, 0};
  app.on_invoke([&](PageInvocation call) {
    if (call.name == "links_ready") {
      call.respond(true, "null");
      app.run_on_main([&] {
        GtkWidget* box = GTK_WIDGET(app.native_content_box("main"));
        GList* children = gtk_container_get_children(GTK_CONTAINER(box));
        GtkWidget* webview = GTK_WIDGET(g_list_last(children)->data);
        g_list_free(children);
        for (size_t i = 0; i < std::size(modifiers); ++i) click_at(webview, 100, 25 + 40.0 * i, modifiers[i]);
      });
    } else if (call.name == "report") {
      seen["report"] = args_of(call);
      seen["opener_calls"] = recorder->calls();
      call.respond(true, "null");
      app.exit(0);
    } else {
      call.respond(false, json("unexpected " + call.name).dump());
    }
  });
  return run_app(app, context);
}

int scenario_links(const ScenarioContext& context, json& seen) { return links_scenario(context, seen, true); }
int scenario_links_default(const ScenarioContext& context, json& seen) {
  return links_scenario(context, seen, false);
}

// The page asks for a restart: the hook runs, then the same command line starts again
// (the second process only records that it ran).
int scenario_restart(const ScenarioContext& context, json& seen) {
  const fs::path hook_marker = context.dir / "before-restart";
  if (fs::exists(hook_marker)) {
    json second = {{"argv", context.argv}};
    std::ofstream(context.dir / "second-process.json") << second.dump();
    // Ends here: returning would write this process's empty observations over the
    // first one's, which the test may not have read yet.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  DesktopApp app;
  app.set_asset_override_dir_for_testing(pages_dir().string());
  app.add_window(window("main", "probe.html?scenario=restart"));
  record_run_events(app, seen);
  seen["argv"] = context.argv;
  app.on_before_restart([&] { std::ofstream(hook_marker) << "released"; });
  app.on_invoke([](PageInvocation call) { call.respond(false, json("unexpected " + call.name).dump()); });
  return run_app(app, context);
}

// A window whose page is ended while it is hidden: the page asks to be hidden, the
// test waits until its web process is gone, sends two events and shows the window;
// the new page reports what it found.
int scenario_release(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  app.set_asset_override_dir_for_testing(pages_dir().string());
  WindowConfig config = window("main", "probe.html?scenario=release");
  config.release_page_when_hidden = true;
  app.add_window(config);
  app.on_invoke([&](PageInvocation call) {
    if (call.name == "hide_me") {
      seen["web_processes_shown"] = testing::web_process_count();
      call.respond(true, "null");
      app.hide("main");
      // Nothing tells when the web process has exited: its state is looked at until then.
      g_timeout_add(10, [](gpointer data) -> gboolean {
        auto* a = static_cast<DesktopApp*>(data);
        if (!a->page_released("main") || testing::web_process_count() != 0) return G_SOURCE_CONTINUE;
        a->emit("while-away", R"({"n":1})");
        a->emit("while-away", R"({"n":2})");
        a->show("main");
        return G_SOURCE_REMOVE;
      }, &app);
    } else if (call.name == "report") {
      seen["report"] = args_of(call);
      seen["released_after_show"] = app.page_released("main");
      call.respond(true, "null");
      app.exit(0);
    } else {
      call.respond(false, json("unexpected " + call.name).dump());
    }
  });
  return run_app(app, context);
}

constexpr testing::Scenario kScenarios[] = {
    {"commands", scenario_commands}, {"events", scenario_events},
    {"close", scenario_close},       {"foreign", scenario_foreign},
    {"csp", scenario_csp},           {"exit", scenario_exit},
    {"setup_failure", scenario_setup_failure}, {"early", scenario_early},
    {"links", scenario_links},       {"restart", scenario_restart},
    {"links_default", scenario_links_default}, {"release", scenario_release},
    {"launch_while_ending", scenario_launch_while_ending},
};

const ChildMode kMode(kScenarioMode, [] { return testing::run_scenario_child(kScenarios); });

// ======================================================================================
// Test side.
// ======================================================================================

class DesktopAppTest : public testing::DesktopScenarioTest {
 protected:
  DesktopAppTest() : DesktopScenarioTest(kScenarioMode) {}
};

TEST_F(DesktopAppTest, InvocationsResolveWithTheAnswerAndRejectWithItsText) {
  ScenarioRun r = run("commands");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  json& report = r.seen["report"];
  struct Case {
    const char* call;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"greet", true, "Hello, A!"},  // answered from a worker thread
      {"fail", false, "nope: denied"},
      {"unknownPlugin", false, "Command plugin:foo|bar not allowed by ACL"},
      {"registeredPlugin", true, {{"echoed", {{"x", 1}}}}},
      {"noArgs", true, {{"args", "{}"}}},
      {"bytes", true, {{"args", nullptr}}},
      {"visible", true, true},
      {"hide", true, nullptr},
      {"visibleAfterHide", true, false},
      {"show", true, nullptr},
      {"visibleAfterShow", true, true},
      {"title", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(report.contains(c.call)) << report.dump();
    EXPECT_EQ(report[c.call]["ok"], c.ok);
    EXPECT_EQ(report[c.call]["value"], c.value);
  }
  EXPECT_EQ(report["badEventName"]["ok"], false);
  EXPECT_TRUE(report["badEventName"]["value"].get<std::string>().starts_with("invalid args `event`"))
      << report["badEventName"];
  EXPECT_EQ(r.seen["label"], "main");
  EXPECT_EQ(r.seen["title"], "Probe title");
}

TEST_F(DesktopAppTest, EventsReachListeningPagesAndNativeListeners) {
  ScenarioRun r = run("events");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Emitted from a worker thread; the second tick came after unlisten and is not seen.
  EXPECT_EQ(r.seen["report"]["ticks"], json::parse(R"([{"event":"tick","payload":{"n":1}}])")) << r.seen.dump();
  // The page's emit reaches the page itself, the other page and the native listener.
  EXPECT_EQ(r.seen["report"]["heardOwnEmit"], json::parse(R"({"from":"main"})"));
  EXPECT_EQ(r.seen["peer"], json::parse(R"({"from":"main"})"));
  EXPECT_EQ(r.seen["native_heard"], json::parse(R"([{"from":"main"}])"));
}

TEST_F(DesktopAppTest, ClosingAKeptWindowHidesItAndTheLoopGoesOn) {
  ScenarioRun r = run("close");
  EXPECT_EQ(r.exit_code, 7) << r.output;  // the exit posted from a worker after both closes
  EXPECT_EQ(r.seen["window_events"],
            json::parse(R"(["close_requested main", "close_requested aux", "destroyed aux"])"))
      << r.seen.dump();
  EXPECT_EQ(r.seen["main_after_close"], json::parse(R"({"exists": true, "visible": false})"));
  EXPECT_EQ(r.seen["main_visible_from_worker"], false);
  EXPECT_EQ(r.seen["aux_exists_after_destroy"], false);
}

TEST_F(DesktopAppTest, AHiddenWindowsPageEndsAndComesBackAtItsAddressWithTheLatestEvent) {
  ScenarioRun r = run("release");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["web_processes_shown"], 1) << r.seen.dump();
  EXPECT_EQ(r.seen["report"], json::parse(R"({"hash": "#place=kept", "heard": {"n": 2}})")) << r.seen.dump();
  EXPECT_EQ(r.seen["released_after_show"], false);
}

TEST_F(DesktopAppTest, PagesOfOtherOriginsAndWindowsWithoutTheChannelCannotInvoke) {
  ScenarioRun r = run("foreign");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The raw rejection message is the JSON text of the refusal.
  const json refused = {{"kelvo", "undefined"}, {"handler", "object"},
                        {"error", R"("Command greet not allowed by ACL")"}};
  EXPECT_EQ(r.seen["file-page"], refused) << r.output;
  EXPECT_EQ(r.seen["data-page"], refused);
  EXPECT_EQ(r.seen["no-channel"], json::parse(R"({"kelvo": "undefined", "handler": "undefined"})"));
  EXPECT_FALSE(r.seen.contains("invoked")) << r.seen["invoked"];
}

TEST_F(DesktopAppTest, TheIndexIsServedUnderTheContentSecurityPolicy) {
  ScenarioRun r = run("csp");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  json& report = r.seen["report"];
  EXPECT_EQ(report["inlineRan"], false) << report.dump();  // the page's inline script is refused
  EXPECT_EQ(report["path"], "/");
  EXPECT_EQ(report["charset"], "UTF-8");
  EXPECT_EQ(report["text"], "안녕하세요");
  EXPECT_EQ(report["jsonStatus"], 200);
  EXPECT_TRUE(report["jsonType"].get<std::string>().starts_with("application/json")) << report["jsonType"];
  EXPECT_EQ(report["csp"], std::string(kContentSecurityPolicy));
  EXPECT_EQ(report["json"], json::parse(R"({"hello": "세계"})"));
  EXPECT_EQ(report["missingStatus"], 404);
}

TEST_F(DesktopAppTest, ExitEndsRunWithItsCode) {
  ScenarioRun r = run("exit");
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_EQ(r.seen["run_events"], json::parse(R"(["ready", "exit_requested", "exit"])"));
  EXPECT_EQ(r.seen["ran_after_run"], false);
}

TEST_F(DesktopAppTest, ALaunchWhileTheProgramEndsIsNotTakenAndBecomesTheProgramOnceItHasGone) {
  ScenarioRun r = run("launch_while_ending");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["while_running"], "handed over") << r.output;
  EXPECT_EQ(r.seen["refused_while_ending"], true) << r.output;
  EXPECT_EQ(r.seen["while_ending"], "took the lock") << r.output;
  EXPECT_EQ(r.seen["taken"], 1) << r.output;
}

TEST_F(DesktopAppTest, AFailedSetupEndsRunWithOne) {
  ScenarioRun r = run("setup_failure");
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("setup failed: boom_code"), std::string::npos) << r.output;
  EXPECT_EQ(r.seen["run_events"], json::parse(R"(["exit"])"));
}

TEST_F(DesktopAppTest, CallsArrivingDuringSetupAreServedAfterIt) {
  ScenarioRun r = run("early");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["page_signalled_during_setup"], true);
  EXPECT_EQ(r.seen["early_served_after_setup"], true);
  EXPECT_EQ(r.seen["report"], json::parse(R"({"early": "served"})"));
}

TEST_F(DesktopAppTest, LinksLeavingOurPagesGoToTheExternalOpener) {
  ScenarioRun r = run("links");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> opened = r.seen["opened"].get<std::vector<std::string>>();
  std::sort(opened.begin(), opened.end());
  // Opened: _blank https and mailto, tel with Shift, mailto with Ctrl, and the page's
  // own move to https. Not: _blank with Alt, ftp:, a _blank link of our own origin.
  const std::vector<std::string> expected = {
      "https://example.invalid/away", "https://example.invalid/blank", "mailto:ctrl@example.invalid",
      "mailto:someone@example.invalid", "tel:+10000000"};
  EXPECT_EQ(opened, expected) << r.seen.dump();
  // A plain link to a page of ours is followed in the window.
  EXPECT_EQ(r.seen["report"], json::parse(R"({"page": "other"})"));
  // An external opener of the application's own: the opener back end saw nothing.
  EXPECT_EQ(r.seen["opener_calls"], json::array());
}

TEST_F(DesktopAppTest, WithoutAnExternalOpenerLinksGoToTheApplicationsOpenerBackEnd) {
  ScenarioRun r = run("links_default");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["opened"], json::array());
  std::vector<std::string> launched = r.seen["opener_calls"].get<std::vector<std::string>>();
  std::sort(launched.begin(), launched.end());
  // The same links as with an opener of its own, each started as the URL's handler.
  const std::vector<std::string> expected = {
      "uri https://example.invalid/away", "uri https://example.invalid/blank", "uri mailto:ctrl@example.invalid",
      "uri mailto:someone@example.invalid", "uri tel:+10000000"};
  EXPECT_EQ(launched, expected) << r.seen.dump();
  EXPECT_EQ(r.seen["report"], json::parse(R"({"page": "other"})"));
}

TEST_F(DesktopAppTest, RestartRunsTheHookThenTheSameCommandLine) {
  ScenarioRun r = run("restart");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["run_events"], json::parse(R"(["ready", "exit_requested", "exit"])"));
  const fs::path second = r.dir / "second-process.json";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(second) && fs::file_size(second) > 0; }, 30s))
      << "the program was not started again\n" << r.output;
  const json seen = json::parse(read_file(second));
  // The second process found the hook's mark (it only writes this file then), and was
  // started with the first one's command line.
  EXPECT_EQ(seen["argv"], r.seen["argv"]) << seen.dump();
  EXPECT_EQ(seen["argv"].size(), 3u);
}

// ======================================================================================
// Without a display: the scheme's answers, the built-in table, the link rule, the
// application's back ends.
// ======================================================================================

TEST(DesktopServicesTest, AnApplicationKeepsTheBackEndsItIsGivenAndTheDesktopsForTheRest) {
  auto opener = std::make_shared<RecordingOpenerBackend>();
  auto dialogs = std::make_shared<ScriptedDialogBackend>();
  auto notifications = std::make_shared<RecordingNotificationBackend>();

  DesktopApp all({.services = {.opener = opener, .dialogs = dialogs, .notifications = notifications}});
  EXPECT_EQ(all.services().opener, opener);
  EXPECT_EQ(all.services().dialogs, dialogs);
  EXPECT_EQ(all.services().notifications, notifications);

  // Left empty: the desktop's own, one set per application.
  DesktopApp some({.services = {.dialogs = dialogs}});
  DesktopApp none;
  EXPECT_EQ(some.services().dialogs, dialogs);
  for (const DesktopApp* app : {&some, &none}) {
    const DesktopServices& services = app->services();
    ASSERT_NE(services.opener, nullptr);
    ASSERT_NE(services.dialogs, nullptr);
    ASSERT_NE(services.notifications, nullptr);
    EXPECT_EQ(dynamic_cast<RecordingOpenerBackend*>(services.opener.get()), nullptr);
    EXPECT_EQ(dynamic_cast<RecordingNotificationBackend*>(services.notifications.get()), nullptr);
  }
  EXPECT_EQ(dynamic_cast<ScriptedDialogBackend*>(none.services().dialogs.get()), nullptr);
  EXPECT_NE(some.services().opener, none.services().opener);
  EXPECT_NE(some.services().notifications, none.services().notifications);

  // Nothing of the first application reached the others.
  EXPECT_TRUE(opener->calls().empty());
  EXPECT_TRUE(dialogs->requests().empty());
  EXPECT_TRUE(notifications->shown().empty());
}

TEST(DesktopServicesTest, OnlyEmptyMembersAreFilledIn) {
  auto opener = std::make_shared<RecordingOpenerBackend>();
  const DesktopServices filled = with_desktop_defaults({.opener = opener});
  EXPECT_EQ(filled.opener, opener);
  ASSERT_NE(filled.dialogs, nullptr);
  ASSERT_NE(filled.notifications, nullptr);
  const DesktopServices again = with_desktop_defaults(filled);
  EXPECT_EQ(again.opener, filled.opener);
  EXPECT_EQ(again.dialogs, filled.dialogs);
  EXPECT_EQ(again.notifications, filled.notifications);
}

TEST(AppScheme, ServesFilesOfItsFolderAndNothingElse) {
  std::string pattern = (fs::temp_directory_path() / "kelvo-scheme-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "site" / "sub");
  std::ofstream(root / "site" / "index.html") << "<p>index</p>";
  std::ofstream(root / "site" / "sub" / "app.js") << "let x = 1;";
  std::ofstream(root / "secret.txt") << "secret";
  fs::create_symlink(root / "secret.txt", root / "site" / "link.txt");
  const std::string site = (root / "site").string();

  struct Case {
    const char* uri;
    int status;
    const char* mime;
    const char* body;
  };
  const Case cases[] = {
      {"kelvo-app://app/", 200, "text/html", "<p>index</p>"},
      {"kelvo-app://app", 200, "text/html", "<p>index</p>"},
      {"kelvo-app://app/index.html?x=1#top", 200, "text/html", "<p>index</p>"},
      {"kelvo-app://app/sub/app.js", 200, "text/javascript", "let x = 1;"},
      {"kelvo-app://app/sub/%61pp.js", 200, "text/javascript", "let x = 1;"},
      {"kelvo-app://app/missing.html", 404, nullptr, nullptr},
      {"kelvo-app://app/sub/", 404, nullptr, nullptr},
      {"kelvo-app://app/%2e%2e/secret.txt", 404, nullptr, nullptr},
      {"kelvo-app://app/sub/..%2F..%2Fsecret.txt", 404, nullptr, nullptr},
      {"kelvo-app://app//index.html", 404, nullptr, nullptr},
      {"kelvo-app://app/link.txt", 404, nullptr, nullptr},  // a link out of the folder
      {"kelvo-app://other/index.html", 404, nullptr, nullptr},
      {"https://app/index.html", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const AppSchemeResponse response = app_scheme_response(c.uri, site);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.mime, c.mime);
      EXPECT_EQ(response.body, c.body);
    }
  }
  fs::remove_all(root);
}

TEST(AppScheme, EveryFileOfTheWebInterfaceIsBuiltInAsWritten) {
  const fs::path ui = source_dir() / "ui";
  size_t files = 0;
  if (fs::exists(ui)) {
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
      const fs::path rel = entry.path().lexically_relative(ui);
      bool hidden = false;
      for (const auto& part : rel) hidden = hidden || part.string().starts_with(".");
      if (hidden || !entry.is_regular_file()) continue;
      ++files;
      SCOPED_TRACE(rel.generic_string());
      const AppSchemeResponse response = app_scheme_response("kelvo-app://app/" + rel.generic_string(), "");
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.mime, asset_mime_type(rel.generic_string()));
      EXPECT_TRUE(response.body == read_file(entry.path())) << "served bytes differ from the file";
    }
  }
  EXPECT_EQ(embedded_asset_table().size(), files);
  for (const EmbeddedAsset& asset : embedded_asset_table()) {
    // Stored compressed: text of some size always shrinks under brotli.
    if (asset_mime_is_text(asset.mime) && asset.original_size > 1024) {
      EXPECT_LT(asset.size, asset.original_size) << asset.path;
    }
  }
  if (fs::exists(ui / "index.html")) {
    EXPECT_EQ(app_scheme_response("kelvo-app://app/", "").status, 200);
  }
  EXPECT_EQ(app_scheme_response("kelvo-app://app/no-such-file.js", "").status, 404);
}

// The modules a module of ui/ imports (relative to ui/), read from its import and
// export-from statements.
std::vector<std::string> imported_modules(const fs::path& ui, const std::string& module) {
  static const std::regex statement(R"re((?:^|\n)\s*(?:(?:import|export)\s[^'";]*?from\s*|import\s*)['"](\.[^'"]+)['"])re");
  const std::string text = read_file(ui / module);
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), statement), end; it != end; ++it) {
    found.push_back((fs::path(module).parent_path() / (*it)[1].str()).lexically_normal().generic_string());
  }
  return found;
}

TEST(AppScheme, TheDocumentAsksForEveryModuleOfThePageAtOnce) {
  // index.html names every module app.js imports, directly or not, as a module preload,
  // so the webview asks for them all at once instead of one level of imports after the
  // next; a module added to the page and left out would load late, one named and no
  // longer imported would be fetched for nothing.
  const fs::path ui = source_dir() / "ui";
  std::set<std::string> graph;
  std::vector<std::string> queue{"app.js"};
  while (!queue.empty()) {
    const std::string module = queue.back();
    queue.pop_back();
    if (!graph.insert(module).second) continue;
    ASSERT_TRUE(fs::is_regular_file(ui / module)) << module;
    for (auto& next : imported_modules(ui, module)) queue.push_back(std::move(next));
  }
  graph.erase("app.js");  // the document's own script
  EXPECT_GT(graph.size(), 10u);  // the imports were read at all

  static const std::regex preload(R"re(<link rel="modulepreload" href="([^"]+)">)re");
  const std::string html = read_file(ui / "index.html");
  std::set<std::string> preloaded;
  for (std::sregex_iterator it(html.begin(), html.end(), preload), end; it != end; ++it) {
    EXPECT_TRUE(preloaded.insert((*it)[1].str()).second) << "named twice: " << (*it)[1];
  }
  for (const auto& module : graph) EXPECT_TRUE(preloaded.contains(module)) << "not preloaded: " << module;
  for (const auto& module : preloaded) EXPECT_TRUE(graph.contains(module)) << "not imported: " << module;
}

TEST(AssetMime, TypesOfTheInterfaceFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},       {"a/app.js", "text/javascript"}, {"app.css", "text/css"},
      {"i.png", "image/png"},            {"icon.svg", "image/svg+xml"},    {"d.json", "application/json"},
      {"f.woff2", "font/woff2"},         {"favicon.ico", "image/x-icon"},  {"UPPER.JS", "text/javascript"},
      {"noext", "application/octet-stream"}, {"x.bin", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(asset_mime_type(path), mime) << path;
}

TEST(LinkPolicy, OnlyOurOriginStaysInTheWindow) {
  struct Case {
    NavigationRequest request;
    NavigationVerdict verdict;
  };
  const auto click = [](std::string_view uri, bool new_window) {
    NavigationRequest r;
    r.uri = uri;
    r.new_window = new_window;
    r.link_click = true;
    r.mouse_button = 1;
    return r;
  };
  NavigationRequest middle = click("https://x.invalid/", true);
  middle.mouse_button = 2;
  NavigationRequest meta = click("https://x.invalid/", true);
  meta.meta = true;
  NavigationRequest ctrl_web = click("https://x.invalid/", false);
  ctrl_web.ctrl = true;
  NavigationRequest script_blank = click("https://x.invalid/", true);
  script_blank.link_click = false;
  NavigationRequest script_away;
  script_away.uri = "http://x.invalid/";
  NavigationRequest script_mailto;
  script_mailto.uri = "mailto:a@x.invalid";
  NavigationRequest own;
  own.uri = "kelvo-app://app/index.html";
  NavigationRequest lookalike;
  lookalike.uri = "kelvo-app://app.evil/index.html";
  const Case cases[] = {
      {click("https://x.invalid/", true), NavigationVerdict::open_externally},
      {click("HTTPS://x.invalid/", true), NavigationVerdict::open_externally},
      {ctrl_web, NavigationVerdict::open_externally},
      {middle, NavigationVerdict::block},
      {meta, NavigationVerdict::block},
      {script_blank, NavigationVerdict::block},
      {click("javascript:alert(1)", true), NavigationVerdict::block},
      {click("file:///etc/passwd", false), NavigationVerdict::block},
      {script_away, NavigationVerdict::open_externally},
      {script_mailto, NavigationVerdict::block},
      {own, NavigationVerdict::follow},
      {lookalike, NavigationVerdict::block},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_app_page_navigation(c.request), c.verdict) << c.request.uri;
  }
}

// The sign-in window shows the hub: it moves about inside itself, and what the hub
// opens as a pop-up (a provider's sign-in, its terms) goes to the browser.
TEST(LinkPolicy, ARemoteWindowSendsItsPopUpsToTheBrowser) {
  const auto request = [](std::string_view uri, bool new_window) {
    NavigationRequest r;
    r.uri = uri;
    r.new_window = new_window;
    return r;
  };
  struct Case {
    NavigationRequest request;
    NavigationVerdict verdict;
  } cases[] = {
      {request("https://hub.invalid/next", false), NavigationVerdict::follow},
      {request("http://127.0.0.1:9/login", false), NavigationVerdict::follow},
      {request("https://accounts.invalid/o/auth", true), NavigationVerdict::open_externally},
      {request("HTTP://terms.invalid/", true), NavigationVerdict::open_externally},
      {request("kelvo://cloud-history/connect", true), NavigationVerdict::block},
      {request("javascript:alert(1)", true), NavigationVerdict::block},
      {request("file:///etc/passwd", true), NavigationVerdict::block},
      {request("about:blank", true), NavigationVerdict::block},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_remote_page_navigation(c.request), c.verdict) << c.request.uri;
}

}  // namespace
}  // namespace kelvo::desktop
