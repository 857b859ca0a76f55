// The AI commands through kelvo-invoke, a process of its own on a private home and a
// private keyring, against the stand-in hub: each answers a good call and refuses a bad
// one; a summary is kept on its version; with the switch off nothing is sent and the
// status still answers; a cloud-history token alone is enough to be signed in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/json.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/secret_service_backend.h"
#include "settings/app_preferences.h"
#include "support/cloud_stand_in.h"
#include "support/image_test_files.h"
#include "support/private_home.h"
#include "support/process_run.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"

namespace kelvo::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class KelvoInvokeAi : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::require_keyring_bus(bus_);
    ASSERT_TRUE(stand_in_.start());
    keyring_.emplace();
  }
  void TearDown() override {
    if (keyring_) (void)cloud_history_token_delete(*keyring_);
  }

  testing::ProcessRun invoke(const std::string& name, const json& args) {
    std::vector<std::string> env = testing::private_home_environment(home_.path());
    env.insert(env.end(), {"DBUS_SESSION_BUS_ADDRESS=" + bus_, "KELVO_CLOUD_HISTORY_BASE_URL=" + stand_in_.origin(),
                           "KELVO_ACCOUNT_HUB_URL=" + stand_in_.origin()});
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()}, env, home_.path());
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }

  // A drive "d1" with one recorded version of poster.png; its id.
  std::string one_version() {
    EXPECT_EQ(invoke("get_history_folder_status", json::object()).exit_code, 0);  // the data folder
    EXPECT_TRUE(testing::register_only_drive(data_root(), testing::mounted_local_drive("d1", "Work", folder_.path())));
    { std::ofstream(folder_.path() / "poster.png", std::ios::binary) << testing::make_test_png(64, 48); }
    auto made = invoke("history_create_user_checkpoint", {{"driveId", "d1"}, {"fileName", "poster.png"}});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return made.exit_code == 0 ? json::parse(made.out)["id"].get<std::string>() : "";
  }
  void switch_on(bool on) {
    ASSERT_TRUE(app_preferences_update(data_root(), [on](AppPreferences& p) {
                  p.ai_summary.enabled = on;
                  return true;
                }).ok());
  }
  size_t ai_requests() const {
    size_t n = 0;
    for (const auto& r : stand_in_.requests()) n += r.path.rfind("/api/desktop/ai/", 0) == 0;
    return n;
  }

  std::string bus_;
  std::optional<SecretServiceBackend> keyring_;  // on the private bus, once it is there
  testing::TempFolder home_, storage_, folder_;
  testing::CloudStandIn stand_in_{storage_.path()};
};

struct AiGoodAndBad {
  std::string command;
  json good;
  json bad;
  std::string refusal;  // a part of the bad call's error text
};

TEST_F(KelvoInvokeAi, EachCommandAnswersAGoodCallAndRefusesABadOne) {
  const std::string version_id = one_version();
  ASSERT_FALSE(version_id.empty());
  switch_on(true);
  // Signed in to the cloud history only: its token is the hub's bearer too.
  ASSERT_TRUE(cloud_history_token_set(*keyring_, stand_in_.token()).ok());

  const std::vector<AiGoodAndBad> table = {
      {"parse_ai_search_query", {{"query", "  the poster from last week "}, {"locale", "en"}}, {{"query", 5}},
       "invalid args `query` for command `parse_ai_search_query`: "},
      {"generate_local_history_ai_summary",
       {{"driveId", "d1"}, {"fileName", "poster.png"}, {"versionId", version_id}, {"locale", nullptr}},
       {{"driveId", "d1"}, {"fileName", "poster.png"}},
       "invalid args `versionId` for command `generate_local_history_ai_summary`: command "
       "generate_local_history_ai_summary missing required key versionId"},
      {"get_ai_version_summary_status", json::object(), json::object(), ""},
  };
  std::map<std::string, json> answers;
  for (const auto& row : table) {
    SCOPED_TRACE(row.command);
    auto good = invoke(row.command, row.good);
    ASSERT_EQ(good.exit_code, 0) << good.err;
    answers[row.command] = json::parse(good.out);
    if (row.refusal.empty()) continue;  // a command without arguments has no bad one
    const size_t sent = ai_requests();
    auto bad = invoke(row.command, row.bad);
    EXPECT_EQ(bad.exit_code, 1) << bad.out;
    EXPECT_NE(bad.err.find(row.refusal), std::string::npos) << bad.err;
    EXPECT_EQ(ai_requests(), sent) << "a refused call sent nothing";
  }

  EXPECT_EQ(answers["parse_ai_search_query"],
            json::parse(R"({"keywords":["poster"],"dateFrom":null,"dateTo":null,"fileExtension":"psd",
                            "timeFrom":null,"timeTo":null})"));
  const json summary = answers["generate_local_history_ai_summary"];
  EXPECT_EQ(summary["summary"], "The title layer was renamed.");
  EXPECT_EQ(summary["persisted"], true);
  EXPECT_EQ(summary["version"]["id"], version_id);
  EXPECT_EQ(summary["version"]["aiSummary"], "The title layer was renamed.");
  EXPECT_EQ(answers["get_ai_version_summary_status"],
            json::parse(R"({"enabled":true,"accountHubConfigured":true,"hubAuthReady":true})"));

  // The summary stays with the version in its history.
  auto history = invoke("get_local_history_quick", {{"driveId", "d1"}, {"fileName", "poster.png"}});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  EXPECT_EQ(json::parse(history.out)["history"]["versions"][0]["aiSummary"], "The title layer was renamed.");

  // What went out: the locale, the extension and what the version says of itself; no
  // name. The search query trimmed, with today's date.
  std::vector<json> bodies;
  for (const auto& r : stand_in_.requests())
    if (r.path.rfind("/api/desktop/ai/", 0) == 0) bodies.push_back(json::parse(r.body));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["query"], "the poster from last week");
  EXPECT_EQ(bodies[0]["locale"], "en");
  EXPECT_EQ(bodies[1]["locale"], "ko");  // a null locale is no locale
  EXPECT_EQ(bodies[1]["fileExtension"], ".png");
  EXPECT_EQ(bodies[1].dump().find("poster.png"), std::string::npos) << bodies[1].dump();
  for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
}

TEST_F(KelvoInvokeAi, RefusesBeforeSendingWhenTheArgumentsOrTheSwitchSaySo) {
  const std::string version_id = one_version();
  ASSERT_FALSE(version_id.empty());
  ASSERT_TRUE(cloud_history_token_set(*keyring_, stand_in_.token()).ok());
  struct AiRefusal {
    std::string command;
    json args;
    std::string code;
    bool switched_on;
  };
  const std::vector<AiRefusal> table = {
      {"parse_ai_search_query", {{"query", "poster"}}, "ai_summary_opt_in_required", false},
      {"generate_local_history_ai_summary",
       {{"driveId", "d1"}, {"fileName", "poster.png"}, {"versionId", version_id}},
       "ai_summary_opt_in_required", false},
      {"parse_ai_search_query", {{"query", "   "}}, "invalid_input", true},
      {"generate_local_history_ai_summary",
       {{"driveId", "d1"}, {"fileName", "poster.png"}, {"versionId", version_id}, {"uiContext", "poster"}},
       "invalid args `uiContext`", true},
      {"generate_local_history_ai_summary",
       {{"driveId", "d1"}, {"fileName", "poster.png"}, {"versionId", "no-such-version"}, {"uiContext", json::object()}},
       "ai_summary_version_not_found", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.command + " " + row.args.dump());
    switch_on(row.switched_on);
    auto refused = invoke(row.command, row.args);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.err.find(row.code), std::string::npos) << refused.err;
  }
  EXPECT_EQ(ai_requests(), 0u);

  // With the switch off the status still answers.
  switch_on(false);
  auto status = invoke("get_ai_version_summary_status", json::object());
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["enabled"], false);

  // A version the history no longer holds is described by the interface's context.
  switch_on(true);
  auto described = invoke("generate_local_history_ai_summary",
                          {{"driveId", "d1"}, {"fileName", "poster.png"}, {"versionId", "gone-version"},
                           {"uiContext", {{"changeSummary", "Title renamed"}, {"semanticLabels", nullptr}}}});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  const json answer = json::parse(described.out);
  EXPECT_EQ(answer["persisted"], false);
  EXPECT_EQ(answer["version"], nullptr);
  ASSERT_EQ(ai_requests(), 1u);
  EXPECT_EQ(json::parse(stand_in_.requests().back().body)["changeSummary"], "Title renamed");
  for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
}

}  // namespace
}  // namespace kelvo::cloud
