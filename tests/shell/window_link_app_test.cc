// DesktopApp's two halves of a window in a process of its own, each against a stand-in
// for the other end of the socket pair: the core keeps events for the window process
// that is not running, serves its page calls by id, and survives a frame it cannot read
// (the window counts as closed); a window side ends with code 1 on such a frame. Each
// scenario runs in a child process (desktop_scenario.h).
#include <gtest/gtest.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/json.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/frame_channel.h"
#include "shell/desktop/window_side.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

using nlohmann::json;
using testing::ScenarioContext;
using testing::ScenarioRun;

constexpr const char* kWindowLinkMode = "window-link-scenario";

void write_link_bytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (w <= 0) return;
    sent += static_cast<size_t>(w);
  }
}

// The core, the window process played by the scenario on the other end of the pair.
int link_core_scenario(const ScenarioContext& context, json& seen) {
  DesktopApp app;
  static int window_end = -1;
  app.set_window_process_launcher([]() -> Result<int> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failure("socket_failed");
    window_end = pair[1];
    return pair[0];
  });
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.visible = false;
  main.own_process = true;
  main.command_channel = true;
  main.handed_back_schemes = {"kelvo"};
  app.add_window(main);
  seen["windowEvents"] = json::array();
  app.on_window_event([&seen](DesktopApp& a, WindowEvent& event) {
    if (event.kind != WindowEventKind::close_requested) return;
    seen["windowEvents"].push_back("close_requested");
    event.prevent_close = true;
    a.hide(event.label);
  });
  app.on_invoke([](PageInvocation call) { call.respond(true, json("hello " + *call.args_json).dump()); });
  // Only a handed-back scheme reaches the navigation hook from a window process.
  seen["hooked"] = json::array();
  app.set_navigation_hook("main", [&seen](std::string_view uri) {
    seen["hooked"].push_back(std::string(uri));
    return false;
  });
  app.on_setup([&seen](DesktopApp& a) {
    // Sent while no window process runs: kept, the latest of each name.
    a.emit("x:one", "1");
    a.emit("x:one", "2");
    a.emit("x:two", "3");
    seen["startedBeforeShow"] = window_end >= 0;
    a.show("main");
    const int fd = window_end;
    for (int i = 0; i < 3; ++i) {
      Result<json> frame = read_frame_blocking(fd);
      seen["frames"].push_back(frame.ok() ? *frame : json(frame.error()));
    }
    // A page call, answered by its id.
    write_link_bytes(fd, encode_frame({{"t", "call"}, {"id", 7}, {"name", "greet"}, {"args", "\"page\""}, {"label", "main"}}));
    write_link_bytes(fd, encode_frame({{"t", "view"}, {"uri", "kelvo-app://app/index.html#/history?file=a"}}));
    write_link_bytes(fd, encode_frame({{"t", "navigate"}, {"uri", "https://elsewhere.invalid/"}}));
    write_link_bytes(fd, encode_frame({{"t", "navigate"}, {"uri", "kelvo://auth?code=1"}}));
    return Status{};
  });
  app.on_run_event([&seen](DesktopApp& a, RunEventKind kind) {
    if (kind != RunEventKind::ready) return;
    g_timeout_add(10, [](gpointer data) -> gboolean {
      auto* s = static_cast<std::pair<DesktopApp*, json*>*>(data);
      pollfd p{window_end, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return G_SOURCE_CONTINUE;
      Result<json> answer = read_frame_blocking(window_end);
      (*s->second)["answer"] = answer.ok() ? *answer : json(answer.error());
      // Bytes that are no frame: the core ends the link and the window counts as closed.
      write_link_bytes(window_end, std::string("\x00\x00\x00\x05{nope", 9));
      g_timeout_add(10, [](gpointer inner) -> gboolean {
        auto* t = static_cast<std::pair<DesktopApp*, json*>*>(inner);
        if (!t->first->page_released("main")) return G_SOURCE_CONTINUE;
        (*t->second)["visibleAfter"] = t->first->is_visible("main");
        // The core's end is closed: the stand-in reads the end of the file.
        char byte;
        (*t->second)["windowEndSeesEof"] = ::read(window_end, &byte, 1) == 0;
        // Shown again: a new window process opens at the page's last address.
        t->first->show("main");
        Result<json> open = read_frame_blocking(window_end);
        (*t->second)["reopenPage"] = open.ok() ? open->value("page", std::string()) : open.error();
        t->first->exit(0);
        delete t;
        return G_SOURCE_REMOVE;
      }, new std::pair<DesktopApp*, json*>(*s));
      delete s;
      return G_SOURCE_REMOVE;
    }, new std::pair<DesktopApp*, json*>(&a, &seen));
  });
  return testing::run_app(app, context);
}

// A window side whose core sends a frame it cannot read after the window opened.
int link_window_side_scenario(const ScenarioContext& context, json& seen) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 3;
  DesktopAppConfig config;
  DesktopApp app(config);
  WindowSide side(app, pair[1], [&app, &seen](int code) {
    seen["endCode"] = code;
    app.exit(code);
  });
  const json open = {{"t", "open"},
                     {"window", {{"label", "main"}, {"title", "probe"}, {"width", 800}, {"height", 600}}},
                     {"page", "probe.html"},
                     {"visible", true},
                     {"asset_override_dir", testing::pages_dir().string()}};
  if (!side.open(open).ok()) return 4;
  app.on_run_event([core = pair[0]](DesktopApp&, RunEventKind kind) {
    if (kind == RunEventKind::ready) write_link_bytes(core, std::string("\x00\x00\x00\x03[1]", 7));
  });
  const int code = testing::run_app(app, context);
  ::close(pair[0]);
  return code;
}

// A window side whose page navigates to a handed-back scheme: the address goes to the
// core, the page stays where it was.
int link_hand_back_scenario(const ScenarioContext& context, json& seen) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 3;
  static int core_end = -1;
  core_end = pair[0];
  DesktopApp app;
  WindowSide side(app, pair[1], [&app](int code) { app.exit(code); });
  const json open = {{"t", "open"},
                     {"window", {{"label", "main"}, {"title", "probe"}, {"width", 800}, {"height", 600},
                                 {"handed_back_schemes", {"kelvo-test"}}}},
                     {"page", "probe.html"},
                     {"visible", true},
                     {"asset_override_dir", testing::pages_dir().string()}};
  if (!side.open(open).ok()) return 4;
  static json* out = nullptr;
  out = &seen;
  app.on_run_event([](DesktopApp&, RunEventKind kind) {
    if (kind != RunEventKind::ready) return;
    g_timeout_add(20, [](gpointer) -> gboolean {
      pollfd p{core_end, POLLIN, 0};
      while (::poll(&p, 1, 0) == 1) {
        Result<json> frame = read_frame_blocking(core_end);
        if (!frame.ok()) return G_SOURCE_REMOVE;
        const std::string kind = frame->value("t", std::string());
        if (kind == "view" && !out->contains("loaded")) {
          (*out)["loaded"] = frame->value("uri", std::string());
          write_link_bytes(core_end, encode_frame({{"t", "eval"}, {"script", "location.href='KELVO-TEST://done?code=1'"}}));
        }
        if (kind == "view" && out->contains("navigated")) (*out)["viewAfter"] = frame->value("uri", std::string());
        if (kind == "navigate") {
          (*out)["navigated"] = frame->value("uri", std::string());
          write_link_bytes(core_end, encode_frame({{"t", "end"}}));
        }
      }
      return G_SOURCE_CONTINUE;
    }, nullptr);
  });
  const int code = testing::run_app(app, context);
  ::close(pair[0]);
  return code;
}

const testing::Scenario kWindowLinkScenarios[] = {
    {"core", link_core_scenario}, {"window-side", link_window_side_scenario}, {"hand-back", link_hand_back_scenario}};
const testing::ChildMode kWindowLinkChild(kWindowLinkMode, [] { return testing::run_scenario_child(kWindowLinkScenarios); });

class WindowLinkApp : public testing::DesktopScenarioTest {
 protected:
  WindowLinkApp() : DesktopScenarioTest(kWindowLinkMode) {}
};

TEST_F(WindowLinkApp, TheCoreKeepsEventsServesCallsAndOutlivesAWindowProcessThatSpeaksNonsense) {
  ScenarioRun r = run("core");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const json& seen = r.seen;
  EXPECT_EQ(seen["startedBeforeShow"], false) << "a hidden window started its process";
  ASSERT_EQ(seen["frames"].size(), 3u) << seen.dump(2);
  EXPECT_EQ(seen["frames"][0]["t"], "open");
  EXPECT_EQ(seen["frames"][0]["page"], "kelvo-app://app/index.html");
  EXPECT_EQ(seen["frames"][0]["window"]["handed_back_schemes"], json::array({"kelvo"}));
  EXPECT_EQ(seen["hooked"], json::array({"kelvo://auth?code=1"})) << seen.dump(2);
  EXPECT_EQ(seen["frames"][1], json({{"t", "event"}, {"event", "x:one"}, {"payload", "2"}}));
  EXPECT_EQ(seen["frames"][2], json({{"t", "event"}, {"event", "x:two"}, {"payload", "3"}}));
  EXPECT_EQ(seen["answer"], json({{"t", "answer"}, {"id", 7}, {"ok", true}, {"json", "\"hello \\\"page\\\"\""}}));
  EXPECT_EQ(seen["windowEvents"], json::array({"close_requested"}));
  EXPECT_EQ(seen["visibleAfter"], false);
  EXPECT_EQ(seen["windowEndSeesEof"], true);
  EXPECT_EQ(seen["reopenPage"], "kelvo-app://app/index.html#/history?file=a");
  EXPECT_NE(r.output.find("malformed_frame"), std::string::npos) << r.output;
}

TEST_F(WindowLinkApp, ANavigationToAHandedBackSchemeGoesToTheCoreUnloaded) {
  ScenarioRun r = run("hand-back");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.seen.value("loaded", std::string()).find("probe.html"), std::string::npos) << r.seen.dump(2);
  // WebKit writes the scheme in lower case.
  EXPECT_EQ(r.seen["navigated"], "kelvo-test://done?code=1") << r.seen.dump(2);
  EXPECT_FALSE(r.seen.contains("viewAfter")) << "the page left: " << r.seen.dump(2);
}

TEST_F(WindowLinkApp, AWindowSideEndsWithOneOnAFrameItCannotRead) {
  ScenarioRun r = run("window-side");
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.seen["endCode"], 1) << r.output;
  EXPECT_NE(r.output.find("[window] the link to the core cannot be read on (malformed_frame)"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace kelvo::desktop
