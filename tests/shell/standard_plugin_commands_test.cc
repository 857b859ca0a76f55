// The dialog, opener and notification operations as pages call them: a real page's
// invoke() in a DesktopApp, with scripted dialogs and recording opener and
// notification back ends in place of the desktop's.
#include "shell/desktop/standard_plugin_commands.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/notifications.h"
#include "shell/desktop/opener.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::args_of;
using testing::ScenarioContext;

// The fixture starts the child process with this string and kMode registers under it, so both must
// go on using the one constant.
constexpr const char* kScenarioMode = "plugin-commands-scenario";

// The returned words are compared literally with the expected JSON in the test. A value outside
// the three cases falls through to "?", which then shows up as a mismatch there.
const char* buttons_name(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::ok: return "ok";
    case MessageButtons::yes_no: return "yes_no";
    case MessageButtons::ok_cancel: return "ok_cancel";
  }
  return "?";
}

const char* level_name(MessageLevel level) {
  switch (level) {
    case MessageLevel::info: return "info";
    case MessageLevel::warning: return "warning";
    case MessageLevel::error: return "error";
  }
  return "?";
}

// Starting from json::array() makes an empty filter list come out as [] and not as null; the
// expected dialogs without filters rely on that.
json filters_json(const std::vector<FileFilter>& filters) {
  json out = json::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

// What each dialog request asked for, with the label of the window it was modal to.
json describe_requests(DesktopApp& app, const ScriptedDialogBackend& dialogs) {
  // Windows are recognised by comparing native handles with those the app has now, so this has to
  // run before the app exits. The result keeps the order in which the dialogs were asked for.
  json out = json::array();
  for (const auto& r : dialogs.requests()) {
    json item = {{"kind", r.kind}};
    item["parent"] = r.parent == app.native_window("main")   ? "main"
                     : r.parent == app.native_window("peer") ? "peer"
                                                             : "other";
    // The kind decides which part of the request is read: message, open, or otherwise save.
    // update() merges these fields into the item and leaves kind and parent in place.
    if (r.kind == "message") {
      item.update({{"buttons", buttons_name(r.buttons)}, {"title", r.message.title}, {"message", r.message.message},
                   {"level", level_name(r.message.level)}, {"ok", r.message.ok_label},
                   {"cancel", r.message.cancel_label}});
    } else if (r.kind == "open") {
      item.update({{"title", r.open.title}, {"directory", r.open.directory}, {"multiple", r.open.multiple},
                   {"defaultPath", r.open.default_path.string()}, {"filters", filters_json(r.open.filters)}});
    } else {
      item.update({{"title", r.save.title}, {"defaultPath", r.save.default_path.string()},
                   {"filters", filters_json(r.save.filters)}});
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Runs in the child process. What it puts into seen is what the test later reads as r.seen, and
// the return value becomes the exit code checked there.
int scenario_plugins(const ScenarioContext& context, json& seen) {
  auto dialogs = std::make_shared<ScriptedDialogBackend>();
  // Answers are queued per kind of dialog and used in order, so this order has to match the calls
  // of the main page: ask gets the true and confirm the false. The peer's message is the fourth
  // one and has no scripted answer.
  dialogs->answer_message(true);   // message (its answer is not passed on)
  dialogs->answer_message(true);   // ask
  dialogs->answer_message(false);  // confirm
  // Both choices are scripted as a vector, but the page gets a bare string for the single folder
  // and an array for the multiple choice below.
  dialogs->answer_open(std::vector<fs::path>{"/srv/work/chosen"});
  dialogs->answer_open(std::vector<fs::path>{"/srv/a.psd", "/srv/b.psb"});
  // nullopt plays a dialog the user cancelled; the page sees it as a successful call with the
  // value null.
  dialogs->answer_open(std::nullopt);
  dialogs->answer_save(fs::path("/srv/work/final.psd"));
  dialogs->answer_save(std::nullopt);
  auto opener = std::make_shared<RecordingOpenerBackend>();
  auto notifications = std::make_shared<RecordingNotificationBackend>();

  // The app shares the three back ends with this function, which keeps its own pointers to read
  // the recorded calls at the end.
  DesktopApp app({.services = {.opener = opener, .dialogs = dialogs, .notifications = notifications}});
  app.set_asset_override_dir_for_testing(testing::pages_dir().string());
  app.add_window(testing::probe_window("main", "probe.html?scenario=plugins"));
  app.add_window(testing::probe_window("peer", "probe.html?scenario=pluginPeer"));
  register_standard_plugin_commands(app);
  // Runs after either window's report and does nothing until both are in seen. Collecting the
  // records only then makes sure the peer's dialog is among them.
  const auto finish_when_done = [&] {
    if (!seen.contains("report") || !seen.contains("peer_reported")) return;
    seen["dialogs"] = describe_requests(app, *dialogs);
    seen["opener"] = opener->calls();
    json shown = json::array();
    for (const auto& n : notifications->shown()) shown.push_back({n.title, n.body});
    seen["notifications"] = shown;
    app.exit(0);
  };
  // Holds the peer's wait_main call when it arrives before the main page's report, since the order
  // in which the two pages get going is not fixed. Keeping the peer back puts its dialog last in
  // the list the test compares.
  std::optional<PageInvocation> peer_waiting;
  app.on_invoke([&](PageInvocation call) {
    if (call.name == "wait_main") {
      if (seen.contains("report")) call.respond(true, "null");
      else peer_waiting = std::move(call);
    } else if (call.name == "fail_next_notification") {
      // The failure is armed before the call is answered, because the page may send its next
      // notification as soon as it has the answer.
      notifications->fail_with("notification_failed");
      call.respond(true, "null");
    } else if (call.name == "report_peer") {
      seen["peer_reported"] = true;
      call.respond(true, "null");
      finish_when_done();
    } else if (call.name == "report") {
      // The report is stored before finish_when_done() looks for it. A peer that asks from now on
      // is answered at once by the wait_main branch, one already waiting is answered here.
      seen["report"] = args_of(call);
      call.respond(true, "null");
      if (peer_waiting) peer_waiting->respond(true, "null");
      // Emptied so that the held call cannot be answered a second time.
      peer_waiting.reset();
      finish_when_done();
    } else {
      // respond() is given JSON text, so the message is dumped into a quoted and escaped string.
      call.respond(false, json("unexpected " + call.name).dump());
    }
  });
  return testing::run_app(app, context);
}

constexpr testing::Scenario kScenarios[] = {{"plugins", scenario_plugins}};

const testing::ChildMode kMode(kScenarioMode, [] { return testing::run_scenario_child(kScenarios); });

class StandardPluginCommandsTest : public testing::DesktopScenarioTest {
 protected:
  StandardPluginCommandsTest() : DesktopScenarioTest(kScenarioMode) {}
};

TEST_F(StandardPluginCommandsTest, PagesReachDialogsTheOpenerAndNotifications) {
  const testing::ScenarioRun r = run("plugins");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const json& report = r.seen["report"];
  const std::pair<const char*, json> answered[] = {
      {"message", nullptr},
      {"ask", true},
      {"confirm", false},
      {"openFolder", "/srv/work/chosen"},
      {"openMany", {"/srv/a.psd", "/srv/b.psb"}},
      {"openCancelled", nullptr},
      {"save", "/srv/work/final.psd"},
      {"saveCancelled", nullptr},
      {"openUrl", nullptr},
      {"reveal", nullptr},
      {"notify", nullptr},
      {"granted", true},
      {"request", "granted"},
  };
  // The whole answer is compared, ok and value together, so a cancelled dialog has to be a success
  // with null and not an error.
  for (const auto& [call, value] : answered) {
    SCOPED_TRACE(call);
    EXPECT_EQ(report[call], json({{"ok", true}, {"value", value}})) << report.dump();
  }
  // These texts are beginnings only: the one for badFilters stops at the colon, and whatever
  // detail follows it is left open.
  const std::pair<const char*, const char*> refused[] = {
      {"badKind",
       "invalid args `kind` for command `plugin:dialog|message`: expected \"info\", \"warning\" or \"error\""},
      {"noMessage", "invalid args `message` for command `plugin:dialog|ask`: expected a string"},
      {"badFilters", "invalid args `filters` for command `plugin:dialog|open`: "},
      {"notAnObject", "invalid args for command plugin:dialog|confirm: expected a JSON object"},
      {"openScript", "invalid_input"},
      {"revealRelative",
       "invalid args `path` for command `plugin:opener|reveal_item_in_dir`: expected an absolute path"},
      {"notifyFails", "notification_failed"},
  };
  for (const auto& [call, text] : refused) {
    SCOPED_TRACE(call);
    EXPECT_EQ(report[call]["ok"], false) << report.dump();
    // Stops here on any other type, since get<std::string>() below would throw on it.
    ASSERT_TRUE(report[call]["value"].is_string()) << report[call];
    EXPECT_TRUE(report[call]["value"].get<std::string>().starts_with(text)) << report[call];
  }

  // Only the well-formed calls reached a dialog, each modal to the window that asked.
  EXPECT_EQ(r.seen["dialogs"], json::parse(R"([
    {"kind": "message", "parent": "main", "buttons": "ok", "title": "KELVO", "message": "Saved",
     "level": "warning", "ok": "Got it", "cancel": ""},
    {"kind": "message", "parent": "main", "buttons": "yes_no", "title": "", "message": "Delete?",
     "level": "error", "ok": "", "cancel": "Keep"},
    {"kind": "message", "parent": "main", "buttons": "ok_cancel", "title": "", "message": "Go on?",
     "level": "info", "ok": "", "cancel": ""},
    {"kind": "open", "parent": "main", "title": "", "directory": true, "multiple": false,
     "defaultPath": "/srv/work", "filters": []},
    {"kind": "open", "parent": "main", "title": "", "directory": false, "multiple": true, "defaultPath": "",
     "filters": [{"name": "Photoshop", "extensions": ["psd", "psb"]}]},
    {"kind": "open", "parent": "main", "title": "", "directory": false, "multiple": false, "defaultPath": "",
     "filters": []},
    {"kind": "save", "parent": "main", "title": "Save as", "defaultPath": "untitled.psd", "filters": []},
    {"kind": "save", "parent": "main", "title": "", "defaultPath": "", "filters": []},
    {"kind": "message", "parent": "peer", "buttons": "ok", "title": "", "message": "From the peer",
     "level": "info", "ok": "", "cancel": ""}
  ])")) << r.seen["dialogs"].dump(2);
  // The path to reveal arrives as a file URI. The refused script address and relative path must
  // leave no entry.
  EXPECT_EQ(r.seen["opener"], json::parse(R"(["uri https://example.invalid/help", "show file:///srv/work/a.psd"])"));
  EXPECT_EQ(r.seen["notifications"], json::parse(R"([["Backed up", "3 files"], ["Second", ""]])"));
}

}  // namespace
}  // namespace kelvo::desktop
