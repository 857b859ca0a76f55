// The cloud history through kelvo-invoke, a process of its own on a private home and a
// private keyring: a checkpoint goes to the stand-in service before the run ends, and
// with its local copy gone the version restores from the cloud byte for byte; the team,
// share-link and cloud-versions commands each answer a good call and refuse a bad one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/secret_service_backend.h"
#include "settings/app_preferences.h"
#include "cloud/cloud_fixture.h"
#include "support/cloud_stand_in.h"
#include "support/image_test_files.h"
#include "support/process_run.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"

namespace kelvo::cloud {
namespace {

namespace fs = std::filesystem;

class KelvoInvokeCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::require_keyring_bus(bus_);
    ASSERT_TRUE(stand_in_.start());
    // This is the folder invoke names as XDG_RUNTIME_DIR. A desktop session normally provides it
    // ready made, so it has to exist before the first run; the other XDG folders are not made
    // here.
    fs::create_directories(home_.path() / "runtime");
  }

  testing::ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()},
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                                 "XDG_STATE_HOME=" + (home_.path() / "state").string(),
                                 "XDG_RUNTIME_DIR=" + (home_.path() / "runtime").string(),
                                 "HOME=" + home_.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_,
                                 "KELVO_CLOUD_HISTORY_BASE_URL=" + stand_in_.origin(),
                                 "KELVO_ACCOUNT_HUB_URL=" + stand_in_.origin()},
                                home_.path());
  }
  // Must agree with the XDG_DATA_HOME given in invoke: that variable names home_/data, and the
  // program keeps its files in app.kelvo.desktop/KELVO below it. If the two drift apart, the test
  // prepares a folder the runs do not look at.
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }

  // Filled in by SetUp and handed to each run, so that the test and the program share one keyring.
  std::string bus_;
  testing::TempFolder home_, storage_, folder_;
  // Built from storage_, so it has to stay declared after it. Members go in reverse order, which
  // also means the server is gone before its folder is.
  testing::CloudStandIn stand_in_{storage_.path()};
};

TEST_F(KelvoInvokeCloud, ACheckpointUploadsAndRestoresFromTheCloudByteForByte) {
  ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
  ASSERT_TRUE(testing::register_only_drive(data_root(), testing::mounted_local_drive("d1", "Work", folder_.path())));
  // Saved from the test's own process; the next run starts afresh and finds the switch on. Without
  // it the checkpoint below would have no reason to upload.
  ASSERT_TRUE(app_preferences_update(data_root(), [](AppPreferences& p) {
                p.cloud_history.enabled = true;
                return true;
              }).ok());
  SecretServiceBackend keyring;
  ASSERT_TRUE(cloud_history_token_set(keyring, stand_in_.token()).ok());
  // 14 bytes of text and 200,000 of filler, 200,014 in all, so a cut or altered copy shows up in
  // the comparisons below.
  const std::string content = "poster layers " + std::string(200000, 'L');
  { std::ofstream(folder_.path() / "poster.psd", std::ios::binary) << content; }

  auto made = invoke("history_create_user_checkpoint", {{"driveId", "d1"}, {"fileName", "poster.psd"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The token must not leak into the error text, even on a run that succeeds.
  EXPECT_EQ(made.err.find(stand_in_.token()), std::string::npos);
  const std::string id = nlohmann::json::parse(made.out)["id"];
  // Opens the history files directly instead of asking another command, so the checks see what the
  // finished run really stored.
  auto state = make_app_state(data_root());
  // A lambda called on the spot. If no version has the id, it returns an empty one, and the upload
  // state and cloud id checks below then fail instead of the test crashing.
  auto synced = [&]() -> history::LocalHistoryVersion {
    auto h = history::FileHistory::open_for_read(*state, "d1", history::FileKey::of("poster.psd"));
    for (const auto& v : h->doc().versions)
      if (v.id == id) return v;
    return {};
  }();
  EXPECT_EQ(synced.cloud_upload_state.value_or(""), "synced");
  EXPECT_EQ(synced.cloud_version_id.value_or(""), "cv_1");
  EXPECT_EQ(synced.snapshot_rel, "");  // the local copy went once the cloud held it
  // The object is stored under the cloud id checked above, cv_1, which ties the history's record
  // to the bytes uploaded.
  EXPECT_EQ(stand_in_.object("/storage/full/cv_1"), content);

  // The recent files show the cloud's row of it.
  auto recent = invoke("history_list_recent_files", {{"limit", 20}});
  ASSERT_EQ(recent.exit_code, 0) << recent.err;
  bool cloud_row = false;
  // One matching row is enough, and other rows may stand beside it. A row lacking either key gets
  // an empty default and simply does not match.
  for (const auto& row : nlohmann::json::parse(recent.out))
    cloud_row = cloud_row || (row.value("source", "") == "cloud" && row.value("cloudVersionId", "") == "cv_1");
  EXPECT_TRUE(cloud_row) << recent.out;

  { std::ofstream(folder_.path() / "poster.psd", std::ios::binary | std::ios::trunc) << "overwritten"; }
  auto restored = invoke("restore_local_history_version",
                         {{"driveId", "d1"}, {"fileName", "poster.psd"}, {"versionId", id}, {"mode", "overwrite"}});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  std::ifstream in(folder_.path() / "poster.psd", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
  (void)cloud_history_token_delete(keyring);
}

// Follows one account through separate runs: settings, code, connection test, panel, sign-out. The
// test puts no token in the keyring itself, so the later runs can be signed in only through what
// the redeeming run stored.
TEST_F(KelvoInvokeCloud, SignsInWithAConnectCodeAndOutAgain) {
  ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);
  auto set = invoke("set_cloud_history_settings",
                    {{"payload", {{"enabled", true}, {"baseUrl", ""}, {"useBuiltinBaseUrl", true}}}});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(nlohmann::json::parse(set.out), false);  // no token yet

  // The email claim in this token is what the account panel is expected to show further down.
  const std::string token = testing::test_jwt(R"({"email":"ana@example.com","sub":"account-0001"})");
  stand_in_.add_connect_code("ABCD-1234", token);
  // The code was registered without the blanks around it, so redeeming succeeds only if they are
  // dropped on the way.
  auto redeemed = invoke("redeem_cloud_history_connect_code", {{"code", " ABCD-1234 "}});
  ASSERT_EQ(redeemed.exit_code, 0) << redeemed.err;
  EXPECT_EQ(nlohmann::json::parse(redeemed.out), true);
  EXPECT_EQ(redeemed.err.find(token), std::string::npos);

  auto tested = invoke("test_cloud_history_connection", nlohmann::json::object());
  ASSERT_EQ(tested.exit_code, 0) << tested.err;
  const auto test = nlohmann::json::parse(tested.out);
  EXPECT_EQ(test["ok"], true);
  EXPECT_EQ(test["quotaSource"], "stand-in");

  auto panel = invoke("get_kelvo_account_panel_state", nlohmann::json::object());
  ASSERT_EQ(panel.exit_code, 0) << panel.err;
  const auto state = nlohmann::json::parse(panel.out);
  EXPECT_EQ(state["accountState"], "cloud_active");
  EXPECT_EQ(state["displayEmail"], "ana@example.com");
  EXPECT_TRUE(state["quota"].is_object());

  auto out = invoke("logout_kelvo_account", nlohmann::json::object());
  ASSERT_EQ(out.exit_code, 0) << out.err;
  SecretServiceBackend keyring;
  // A failed keyring read yields "x", which is not equal to nullopt. An unreadable keyring
  // therefore fails the check and cannot pass for a signed-out one.
  EXPECT_EQ(cloud_history_token_get(keyring).value_or("x"), std::nullopt);
  EXPECT_EQ(desktop_session_token_get(keyring).value_or("x"), std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(invoke("get_kelvo_account_panel_state", nlohmann::json::object()).out)["accountState"],
            "guest");
  for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
}

// The team, share-link and cloud-versions commands: each answers a good call and
// refuses a bad one.
struct GoodAndBad {
  std::string command;
  nlohmann::json good;
  nlohmann::json bad;
  // Looked for anywhere in the error text. An empty one means the bad call is not run at all.
  std::string refusal;  // the start of the bad call's error text
};

TEST_F(KelvoInvokeCloud, EachCommandAnswersAGoodCallAndRefusesABadOne) {
  ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
  ASSERT_TRUE(testing::register_only_drive(data_root(), testing::mounted_local_drive("d1", "Work", folder_.path())));
  ASSERT_TRUE(app_preferences_update(data_root(), [](AppPreferences& p) {
                p.cloud_history.enabled = true;
                return true;
              }).ok());
  // Three separate tokens are stored, for the cloud history, the share links and the desktop
  // session, because the table mixes commands from several areas.
  SecretServiceBackend keyring;
  ASSERT_TRUE(cloud_history_token_set(keyring, stand_in_.token()).ok());
  ASSERT_TRUE(client_share_token_set(keyring, stand_in_.share_token()).ok());
  ASSERT_TRUE(desktop_session_token_set(keyring, "desktop-1").ok());
  { std::ofstream(folder_.path() / "poster.png", std::ios::binary) << testing::make_test_png(64, 48); }
  auto made = invoke("history_create_user_checkpoint", {{"driveId", "d1"}, {"fileName", "poster.png"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string version_id = nlohmann::json::parse(made.out)["id"];

  const std::string missing = "invalid args `projectId` for command `";
  // Refusals come in two main kinds. "invalid args" answers a missing key or a wrong type, such as
  // a limit of "ten"; "invalid_input" answers a value of the right type that is not acceptable,
  // such as a blank id, the decision "maybe" or an 81-character project id. Braces matter here: a
  // list of pairs that start with a string becomes a JSON object, while {"v1"} becomes an array of
  // one.
  const std::vector<GoodAndBad> table = {
      {"team_collab_list_projects", nlohmann::json::object(), {{"ignored", 1}}, ""},
      {"team_collab_list_members", {{"projectId", "proj-1"}}, nlohmann::json::object(), missing},
      {"team_collab_list_member_versions", {{"projectId", "proj-1"}, {"userId", "user-2"}},
       {{"projectId", "proj-1"}, {"userId", "user-2"}, {"limit", "ten"}}, "invalid args `limit`"},
      {"team_collab_list_activity", {{"projectId", "proj-1"}, {"limit", 5}}, {{"projectId", std::string(81, 'p')}},
       "invalid_input"},
      {"team_collab_set_workspace_roots", {{"projectId", "proj-1"}, {"workspaceRoots", {"/work"}}},
       {{"projectId", "proj-1"}, {"workspaceRoots", "/work"}}, "invalid args `workspaceRoots`"},
      {"team_collab_set_main_protected", {{"projectId", "proj-1"}, {"mainProtected", true}},
       {{"projectId", "proj-1"}, {"mainProtected", "yes"}}, "invalid args `mainProtected`"},
      {"team_collab_list_reviews", {{"projectId", "proj-1"}}, {{"projectId", " "}}, "invalid_input"},
      {"team_collab_create_review", {{"projectId", "proj-1"}, {"versionIds", {"v1"}}},
       {{"projectId", "proj-1"}, {"versionIds", nlohmann::json::array()}}, "invalid_input"},
      {"team_collab_respond_review",
       {{"projectId", "proj-1"}, {"reviewId", "rev-1"}, {"decision", "changes_requested"}, {"comment", "the logo"}},
       {{"projectId", "proj-1"}, {"reviewId", "rev-1"}, {"decision", "maybe"}}, "invalid_input"},
      {"team_collab_merge_review_to_main", {{"projectId", "proj-1"}, {"reviewId", "rev-1"}},
       {{"projectId", "proj-1"}}, "invalid args `reviewId`"},
      {"team_collab_list_locks", {{"projectId", "proj-1"}}, {{"projectId", 7}}, "invalid args `projectId`"},
      {"team_collab_release_lock", {{"stableFileId", "sf-1"}}, {{"stableFileId", ""}}, "invalid_input"},
      {"team_collab_force_release_lock", {{"projectId", "proj-1"}, {"stableFileId", "sf-1"}},
       {{"projectId", "proj-1"}, {"stableFileId", nullptr}}, "invalid args `stableFileId`"},
      {"create_client_share_link",
       {{"driveId", "d1"}, {"fileName", "poster.png"}, {"versionIds", {version_id}}, {"title", "First draft"},
        {"expiresInDays", 7}},
       {{"driveId", "d1"}, {"fileName", "poster.png"}, {"versionIds", {"no-such-version"}}, {"title", "t"}},
       "client_share_version_not_found"},
      {"list_client_share_links", {{"limit", 10}}, {{"cursor", std::string(201, 'c')}}, "invalid_input"},
      {"cloud_history_fetch_file_versions_page", {{"stableFileId", "0f8fad5b-d9cb-469f-a165-70867728950e"}},
       {{"stableFileId", "abc"}}, "invalid_input"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.command);
    auto good = invoke(row.command, row.good);
    EXPECT_EQ(good.exit_code, 0) << good.err;
    if (row.refusal.empty()) continue;  // a command without arguments has no bad one
    auto bad = invoke(row.command, row.bad);
    EXPECT_EQ(bad.exit_code, 1) << bad.out;
    EXPECT_NE(bad.err.find(row.refusal), std::string::npos) << bad.err;
  }

  // The link made above can be read and revoked; an unknown one cannot.
  auto links = invoke("list_client_share_links", nlohmann::json::object());
  ASSERT_EQ(links.exit_code, 0) << links.err;
  const auto items = nlohmann::json::parse(links.out)["items"];
  // Has to stop the test here, since taking items[0] of an empty constant array is undefined.
  ASSERT_FALSE(items.empty()) << links.out;
  const std::string share_id = items[0]["shareId"];
  // Detail comes before revoke because both use the same link, and it should be read while it
  // still stands.
  for (const std::string command : {"get_client_share_link_detail", "revoke_client_share_link"}) {
    SCOPED_TRACE(command);
    auto good = invoke(command, {{"shareId", share_id}});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    auto bad = invoke(command, {{"shareId", "   "}});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("invalid_input"), std::string::npos) << bad.err;
  }
  (void)cloud_history_token_delete(keyring);
  (void)client_share_token_delete(keyring);
  (void)desktop_session_token_delete(keyring);
  for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
}

}  // namespace
}  // namespace kelvo::cloud
