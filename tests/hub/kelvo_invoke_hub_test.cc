// The Figma and AI commands through kelvo-invoke, a process of its own on a private home
// and a private keyring, against the stand-in hub: each answers a good call and refuses
// a bad one (nothing sent for a refused argument), and the AI status counts a stored
// cloud-history token as the hub's bearer.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>

#include "base/base64.h"
#include "base/json.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/secret_service_backend.h"
#include "support/cloud_stand_in.h"
#include "support/process_run.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class KelvoInvokeHub : public ::testing::Test {
 protected:
  void SetUp() override {
    // invoke passes bus_ to every child, so it has to be set before the first run.
    require_keyring_bus(bus_);
    ASSERT_TRUE(stand_in_.start());
    // Of the XDG folders named in invoke, only this one is made here.
    fs::create_directories(home_.path() / "runtime");
  }
  // Opens the keyring anew and ignores the results, since a test may have stored only one of the
  // two tokens. A token left behind could make the last test start with hubAuthReady already true.
  void TearDown() override {
    SecretServiceBackend keyring;
    (void)cloud_history_token_delete(keyring);
    (void)desktop_session_token_delete(keyring);
  }

  // The arguments travel as one JSON text in a single process argument. The environment points the
  // home, the keyring and both service addresses at the test's own, so a command works on what
  // this test prepared.
  ProcessRun invoke(const std::string& name, const json& args) {
    return run_process({KELVO_INVOKE_PATH, name, args.dump()},
                       {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                        "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                        "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                        "XDG_STATE_HOME=" + (home_.path() / "state").string(),
                        "XDG_RUNTIME_DIR=" + (home_.path() / "runtime").string(), "HOME=" + home_.path().string(),
                        "DBUS_SESSION_BUS_ADDRESS=" + bus_, "KELVO_CLOUD_HISTORY_BASE_URL=" + stand_in_.origin(),
                        "KELVO_ACCOUNT_HUB_URL=" + stand_in_.origin()},
                       home_.path());
  }
  // Has to match the folder the program uses below XDG_DATA_HOME, because a test registers a drive
  // there without going through a command.
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }

  // The hub's desktop requests received so far.
  std::vector<StandInRequest> hub_requests() const {
    // The log covers the whole test and leaves out image fetches, so callers compare sizes before
    // and after a run.
    std::vector<StandInRequest> out;
    for (const auto& r : stand_in_.requests())
      if (r.path.rfind("/api/desktop/", 0) == 0) out.push_back(r);
    return out;
  }

  std::string bus_;
  TempFolder home_, storage_, folder_;
  CloudStandIn stand_in_{storage_.path()};
};

// One command with a call that must succeed and one that must fail. The refusal is searched for
// anywhere in the error text, and is unused when there is no bad call.
struct GoodAndBad {
  std::string command;
  json good;
  json bad;         // null: a command without arguments has no bad one
  std::string refusal;  // the bad call's error text, or its start
};

TEST_F(KelvoInvokeHub, EachCommandAnswersAGoodCallAndRefusesABadOneWithoutSending) {
  ASSERT_EQ(invoke("get_history_folder_status", json::object()).exit_code, 0);  // the data folder
  // Makes folder_ the drive d1, the id that the checkpoint and summary calls use.
  ASSERT_TRUE(register_only_drive(data_root(), mounted_local_drive("d1", "Work", folder_.path())));
  SecretServiceBackend keyring;
  ASSERT_TRUE(desktop_session_token_set(keyring, "desktop-1").ok());
  stand_in_.set_desktop_token("desktop-1");
  { std::ofstream(folder_.path() / "poster.psd", std::ios::binary) << "poster layers " << std::string(4000, 'L'); }
  // The stream above is closed at the end of its statement, so the whole file is on disk before
  // the other process reads it.
  auto made = invoke("history_create_user_checkpoint", {{"driveId", "d1"}, {"fileName", "poster.psd"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The summary row needs the id of a version that really exists.
  const std::string version_id = json::parse(made.out)["id"];
  // The AI commands refuse to work while this switch is off, as the next test shows, so it has to
  // be on before the table runs.
  auto on = invoke("set_ai_version_summary_enabled", {{"enabled", true}});
  ASSERT_EQ(on.exit_code, 0) << on.err;

  // The eight bytes of the PNG signature and 300 bytes of filler, which must come back unchanged
  // through the base64 answer.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');
  stand_in_.add_image("v1.png", png);
  stand_in_.set_figma_preview(
      "v1", 200, json({{"ok", true}, {"previewUrl", stand_in_.image_url("v1.png")}, {"archiveStatus", "done"}}).dump());
  // Both this id and the 65 labels below have the right JSON type, so they are refused for their
  // size and not as invalid args.
  const std::string long_id(513, 'k');
  const json too_many_labels = {{"semanticLabels", std::vector<std::string>(65, "label")}};

  const std::vector<GoodAndBad> table = {
      {"get_figma_integration_status", json::object(), nullptr, ""},
      {"track_figma_file", {{"fileKey", " K1 "}}, {{"fileKey", 5}}, "invalid args `fileKey` for command `track_figma_file`"},
      {"list_figma_file_snapshots", {{"fileKey", "K1"}}, {{"fileKey", "   "}}, "fileKey_required"},
      {"get_figma_version_preview", {{"fileKey", "K1"}, {"versionId", "v1"}}, {{"fileKey", "K1"}},
       "invalid args `versionId` for command `get_figma_version_preview`: command get_figma_version_preview missing "
       "required key versionId"},
      {"get_figma_version_preview_png_base64",
       {{"fileKey", "K1"}, {"versionId", "figma:K1:v1:1767312000000"}, {"previewUrl", nullptr}},
       {{"fileKey", "K1"}, {"versionId", "v1"}, {"versionIdCandidates", {"v0", 7}}},
       "invalid args `versionIdCandidates`"},
      {"compare_figma_versions", {{"fileKey", "K1"}, {"leftVersionId", "v1"}, {"rightVersionId", "v2"}},
       {{"fileKey", "K1"}, {"leftVersionId", long_id}}, "invalid_input"},
      {"create_figma_restore_session", {{"cloudVersionId", "a/b c"}}, {{"cloudVersionId", " "}},
       "cloudVersionId_required"},
      {"open_figma_file_in_desktop_app", {{"fileKey", "a/b c"}, {"versionId", "v1"}, {"webUrl", "https://x"}},
       {{"fileKey", " "}}, "fileKey_required"},
      {"parse_ai_search_query", {{"query", "the poster from last week"}, {"locale", nullptr}}, {{"query", "   "}},
       "invalid_input"},
      {"generate_local_history_ai_summary",
       {{"driveId", "d1"}, {"fileName", "poster.psd"}, {"versionId", version_id}, {"locale", "en"}},
       {{"driveId", "d1"}, {"fileName", "poster.psd"}, {"versionId", "gone"}, {"uiContext", too_many_labels}},
       "invalid_input"},
      {"get_ai_version_summary_status", json::object(), nullptr, ""},
      {"disconnect_figma_integration", json::object(), nullptr, ""},
  };
  std::map<std::string, json> answers;
  for (const auto& row : table) {
    SCOPED_TRACE(row.command);
    auto good = invoke(row.command, row.good);
    // Stops the test on a failure, because the next line needs valid JSON in the output.
    ASSERT_EQ(good.exit_code, 0) << good.err;
    answers[row.command] = json::parse(good.out);
    if (row.bad.is_null()) continue;
    // Taken after the good call, so only requests of the bad one would show as a difference.
    const size_t before = hub_requests().size();
    auto bad = invoke(row.command, row.bad);
    EXPECT_EQ(bad.exit_code, 1) << bad.out;
    EXPECT_NE(bad.err.find(row.refusal), std::string::npos) << bad.err;
    EXPECT_EQ(hub_requests().size(), before);  // refused before anything was sent
    // A refused call must not reach the desktop opener either, which matters for the blank key of
    // open_figma_file_in_desktop_app.
    EXPECT_EQ(bad.err.find("opener "), std::string::npos) << bad.err;
  }
  EXPECT_EQ(answers["get_figma_version_preview"]["renderPngUrl"], stand_in_.image_url("v1.png"));
  EXPECT_EQ(base64_decode(answers["get_figma_version_preview_png_base64"].get<std::string>()), png);
  EXPECT_EQ(answers["list_figma_file_snapshots"]["snapshots"].size(), 2u);
  EXPECT_EQ(answers["parse_ai_search_query"],
            json::parse(R"({"keywords":["poster"],"dateFrom":null,"dateTo":null,"fileExtension":"psd",)"
                        R"("timeFrom":null,"timeTo":null})"));
  const json& summary = answers["generate_local_history_ai_summary"];
  EXPECT_EQ(summary["summary"], "The title layer was renamed.");
  EXPECT_EQ(summary["persisted"], true);
  // The answer carries the checkpoint made above, already updated with the new summary.
  EXPECT_EQ(summary["version"]["id"], version_id);
  EXPECT_EQ(summary["version"]["aiSummary"], "The title layer was renamed.") << summary.dump();
  EXPECT_EQ(answers["get_ai_version_summary_status"],
            json::parse(R"({"enabled":true,"accountHubConfigured":true,"hubAuthReady":true})"));
  // Opening a link has no result, and the command answers with JSON null.
  EXPECT_EQ(answers["open_figma_file_in_desktop_app"], nullptr);
  EXPECT_EQ(answers["disconnect_figma_integration"]["connected"], false);
  ASSERT_EQ(answers["track_figma_file"]["trackedFiles"].size(), 1u);
  EXPECT_EQ(answers["track_figma_file"]["trackedFiles"][0]["fileKey"], "K1");  // trimmed
  EXPECT_EQ(stand_in_.tracked_figma_files(), std::vector<std::string>{});     // disconnected at the end
  EXPECT_FALSE(stand_in_.figma_connected());

  // What the good calls sent: the default webhook, the three ids in key order with a
  // null, the encoded restore id, the image host reached without credentials, and
  // no name or content of the file in the summary's body.
  std::vector<std::string> sent;
  // One line for each request, made of method, target and body. A GET has no body, so its line
  // ends in a blank, which the search for the preview below has to include.
  for (const auto& r : hub_requests()) sent.push_back(r.method + " " + r.target + " " + r.body);
  auto has = [&](const std::string& line) { return std::find(sent.begin(), sent.end(), line) != sent.end(); };
  // The call gave only " K1 ", so this shows the trimmed key and the webhook switched on by
  // default.
  EXPECT_TRUE(has(R"(POST /api/desktop/figma/track {"fileKey":"K1","registerWebhook":true})")) << json(sent).dump(2);
  EXPECT_TRUE(has(R"(POST /api/desktop/figma/compare {"fileKey":"K1","leftVersionId":"v1","renderNodeId":null,"rightVersionId":"v2"})"))
      << json(sent).dump(2);
  EXPECT_TRUE(has("POST /api/desktop/figma/archive/a%2Fb%20c {}")) << json(sent).dump(2);
  EXPECT_TRUE(has("GET /api/desktop/figma/preview?fileKey=K1&versionId=v1 ")) << json(sent).dump(2);
  // Two commands dealt with this image, but get_figma_version_preview only returns the address.
  // The one fetch belongs to the base64 command.
  EXPECT_EQ(stand_in_.image_gets(), 1u);
  for (const auto& r : hub_requests()) {
    // No cloud token is stored in this test, so each request has to carry the desktop token.
    EXPECT_EQ(r.authorization, "Bearer desktop-1") << r.path;
    if (r.path == "/api/desktop/ai/version-summary") {
      // The word poster is both the file's name and the start of its content, and the run of L in
      // the next check is the rest of the content. Only the extension may be sent, here with its
      // dot.
      EXPECT_EQ(r.body.find("poster"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("LLLL"), std::string::npos) << r.body;
      EXPECT_EQ(json::parse(r.body)["fileExtension"], ".psd") << r.body;
    }
  }
  for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
}

TEST_F(KelvoInvokeHub, TheAnswersReachTheCallerAsTheRecordsAndTheLinkAsOneArgument) {
  ASSERT_EQ(invoke("get_history_folder_status", json::object()).exit_code, 0);
  SecretServiceBackend keyring;
  // This test uses the cloud token, where the one above used the desktop token.
  ASSERT_TRUE(cloud_history_token_set(keyring, stand_in_.token()).ok());

  auto tracked = invoke("track_figma_file", {{"fileKey", "K1"}, {"registerWebhook", false}});
  ASSERT_EQ(tracked.exit_code, 0) << tracked.err;
  const json status = json::parse(tracked.out);
  EXPECT_EQ(status["connected"], true);
  ASSERT_EQ(status["trackedFiles"].size(), 1u);
  EXPECT_EQ(status["trackedFiles"][0]["fileKey"], "K1");
  EXPECT_EQ(status["oauthStartUrl"], nullptr);  // every key present
  // An explicit null counts like a missing argument and gives true, while the false in the call
  // before is sent as it is.
  auto nulled = invoke("track_figma_file", {{"fileKey", "K2"}, {"registerWebhook", nullptr}});
  ASSERT_EQ(nulled.exit_code, 0) << nulled.err;
  std::vector<std::string> tracks;
  for (const auto& r : stand_in_.requests())
    if (r.path == "/api/desktop/figma/track") tracks.push_back(r.body);
  EXPECT_EQ(tracks, (std::vector<std::string>{R"({"fileKey":"K1","registerWebhook":false})",
                                              R"({"fileKey":"K2","registerWebhook":true})"}));

  // Both version ids are left out, which is allowed; only the file key is needed.
  auto compared = invoke("compare_figma_versions", {{"fileKey", "K1"}});
  ASSERT_EQ(compared.exit_code, 0) << compared.err;
  const json comparison = json::parse(compared.out);
  EXPECT_EQ(comparison["renderPngUrl"], "https://img.example/r.png");
  ASSERT_EQ(comparison["semanticOps"].size(), 1u);
  EXPECT_EQ(comparison["semanticOps"][0]["nodeType"], nullptr);

  auto session = invoke("create_figma_restore_session", {{"cloudVersionId", "cv-7"}});
  ASSERT_EQ(session.exit_code, 0) << session.err;
  EXPECT_EQ(json::parse(session.out)["cloudVersionId"], "cv-7");
  EXPECT_EQ(session.err.find("restore-secret"), std::string::npos);  // the token is not logged

  auto opened = invoke("open_figma_file_in_desktop_app", {{"fileKey", "a/b c"}, {"versionId", " v&1 "}});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  // Only the first four characters are compared, so a line end after the null does not matter.
  EXPECT_EQ(opened.out.substr(0, 4), "null");
  // The slash, the blank and the & are encoded, so the & cannot end the version id and begin
  // another parameter: " v&1 " is trimmed and becomes v%261. The quotes in the expected text show
  // the link as one argument.
  EXPECT_NE(opened.err.find(R"("figma://file/a%2Fb%20c?version-id=v%261")"), std::string::npos) << opened.err;

  // The switch off: nothing is asked of the AI service.
  auto off = invoke("parse_ai_search_query", {{"query", "poster"}});
  // The switch was never turned on in this test. A bearer is stored, so the refusal comes from the
  // switch and not from a missing token.
  EXPECT_EQ(off.exit_code, 1);
  EXPECT_NE(off.err.find("ai_summary_opt_in_required"), std::string::npos) << off.err;
  // Looks through the requests of the whole test, not only those of the last call.
  for (const auto& r : stand_in_.requests()) EXPECT_NE(r.path.rfind("/api/desktop/ai/", 0), 0u) << r.path;

  // The hub refusing: its code, else the family's own.
  stand_in_.set_hub_answer("GET /api/desktop/figma/snapshots", 403, R"({"error":" plan_required "})");
  auto refused = invoke("list_figma_file_snapshots", {{"fileKey", "K1"}});
  EXPECT_EQ(refused.exit_code, 1);
  // The hub's code is reported without the blanks it was sent with.
  EXPECT_NE(refused.err.find("plan_required"), std::string::npos) << refused.err;
  stand_in_.set_hub_answer("DELETE /api/desktop/figma/status", 401, R"({"code":"invalid_token"})");
  auto unplugged = invoke("disconnect_figma_integration", json::object());
  EXPECT_EQ(unplugged.exit_code, 1);
  // Disconnecting treats a 401 differently from the GET and POST calls: the result is neither
  // figma_not_connected nor the invalid_token of the body.
  EXPECT_NE(unplugged.err.find("figma_hub_unavailable"), std::string::npos) << unplugged.err;
  for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
}

TEST_F(KelvoInvokeHub, TheAiStatusCountsAStoredCloudHistoryTokenAsTheHubsBearer) {
  ASSERT_EQ(invoke("get_history_folder_status", json::object()).exit_code, 0);
  // The hub address comes from invoke's environment, so accountHubConfigured is true even before a
  // token exists.
  auto none = invoke("get_ai_version_summary_status", json::object());
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(json::parse(none.out), json::parse(R"({"enabled":false,"accountHubConfigured":true,"hubAuthReady":false})"));

  SecretServiceBackend keyring;
  ASSERT_TRUE(cloud_history_token_set(keyring, stand_in_.token()).ok());
  // The command takes no arguments, and an unknown one is ignored instead of refused.
  auto ready = invoke("get_ai_version_summary_status", {{"ignored", 1}});
  ASSERT_EQ(ready.exit_code, 0) << ready.err;
  // Only hubAuthReady has changed. It follows from the stored token alone, because the hub is not
  // asked whether it accepts it, and the AI switch stays off.
  EXPECT_EQ(json::parse(ready.out), json::parse(R"({"enabled":false,"accountHubConfigured":true,"hubAuthReady":true})"));
  EXPECT_EQ(stand_in_.requests().size(), 0u);  // the status asks nobody
}

}  // namespace
}  // namespace kelvo::testing
