// Command tests of the updates against the stand-in on loopback: the feed at the
// stand-in's /releases/updates/latest.json, a short check bound, and the local test
// feed folder of this test process emptied before and after each test.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "app_updates/updater.h"
#include "base/json.h"
#include "support/cloud_stand_in.h"
#include "support/commands_fixture.h"
#include "support/temp_folder.h"

namespace kelvo::testing {

class UpdateCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand_in_.start());
    std::filesystem::remove_all(test_feed_folder());
    settings_.feed_urls = std::vector<std::string>{stand_in_.origin() + "/releases/updates/latest.json"};
    settings_.check_bound = std::chrono::milliseconds(20000);
    settings_.installed_by_package = [](const std::filesystem::path&) { return false; };
    install_settings();
  }
  void TearDown() override {
    stand_in_.release();
    std::filesystem::remove_all(test_feed_folder());
    EXPECT_TRUE(stand_in_.problems().empty()) << stand_in_.problems().front();
  }

  void install_settings() {
    env_.state->services->provide(std::make_shared<app_updates::UpdaterSettings>(settings_));
  }

  static std::filesystem::path test_feed_folder() {
    return app_updates::local_update_test_paths().active.parent_path();
  }

  static void put(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // A release document offering `version` for this platform.
  static nlohmann::json release(const std::string& version, const std::string& package_url = "",
                                const std::string& signature = "") {
    nlohmann::json platform = {{"url", package_url}, {"signature", signature}};
    return {{"version", version},
            {"platforms", {{app_updates::debian_platform_key(), platform}}}};
  }

  TempFolder storage_;
  CloudStandIn stand_in_{storage_.path()};
  app_updates::UpdaterSettings settings_;
};

}  // namespace kelvo::testing
