#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/json.h"
#include "support/cloud_stand_in.h"
#include "support/process_run.h"
#include "support/temp_folder.h"

extern char** environ;

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// The developer's tool against the stand-in, with this test's private home and its own
// data folders.
class KelvoInvokeUpdates : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stand_in_.start()); }
  void TearDown() override { EXPECT_TRUE(stand_in_.problems().empty()) << stand_in_.problems().front(); }

  ProcessRun invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_DATA_HOME=", 0) != 0 && entry.rfind("XDG_STATE_HOME=", 0) != 0) env.push_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + (home_.path() / "data").string());
    env.push_back("XDG_STATE_HOME=" + (home_.path() / "state").string());
    env.push_back("KELVO_INVOKE_MEMORY_KEYRING=1");
    env.push_back("KELVO_UPDATE_FEED_URLS=" + stand_in_.origin() + "/releases/updates/latest.json");
    return run_process({KELVO_INVOKE_PATH, name, args.dump()}, env, home_.path());
  }
  fs::path test_feed() const { return home_.path() / "data/app.kelvo.desktop/update-test"; }

  TempFolder home_, storage_;
  CloudStandIn stand_in_{storage_.path()};
};

TEST_F(KelvoInvokeUpdates, ChecksTheTestFeedTheFeedAndExportsABundle) {
  fs::create_directories(test_feed());
  std::ofstream(test_feed() / ".active") << "";
  std::ofstream(test_feed() / "latest.json") << R"({"version":"0.0.1","notes":"trial"})";
  auto local = invoke("check_local_update_test");
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_EQ(nlohmann::json::parse(local.out), nlohmann::json({{"version", "0.0.1"}, {"body", "trial"}, {"date", nullptr}}));

  fs::remove_all(test_feed());
  stand_in_.set_update_feed(200, nlohmann::json({{"version", "0.4.0"},
                                                 {"pub_date", "2025-01-15T09:30:00Z"},
                                                 {"platforms", {{"debian-amd64", {{"url", "u"}, {"signature", "s"}}},
                                                                {"debian-arm64", {{"url", "u"}, {"signature", "s"}}}}}})
                                       .dump());
  auto feed = invoke("check_desktop_app_update");
  ASSERT_EQ(feed.exit_code, 0) << feed.err;
  EXPECT_EQ(nlohmann::json::parse(feed.out)["date"], "2025-01-15 9:30:00.0 +00:00:00");

  auto exported = invoke("export_diagnostics_bundle");
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const fs::path folder = nlohmann::json::parse(exported.out).get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(folder / "meta.json"));
  EXPECT_TRUE(fs::is_regular_file(folder.string() + ".zip"));
  EXPECT_EQ(folder.string().rfind(home_.path().string(), 0), 0u) << folder;
}

}  // namespace
}  // namespace kelvo::testing
