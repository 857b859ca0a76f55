// The host bridge's document-state exchange served for real on loopback, with the team
// features installed as the program installs them and the stand-in team service: a
// document of a team project carries its file lock, taken once per window; a document
// outside team projects carries none.
#include <memory>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "collab/collab_fixture.h"
#include "history/opened_copies/open_context.h"
#include "host_bridge/bridge_server.h"
#include "host_bridge/discovery_file.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

class BridgeTeamFileLockTest : public testing::CollabTest {
 protected:
  void SetUp() override {
    CollabTest::SetUp();
    HostBridgeOptions options;
    options.state = state_;
    options.environment = [home = home_.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
    bridge_ = std::make_unique<HostBridge>(data_.path(), options);
    ASSERT_TRUE(bridge_->start().ok());
    token_ = nlohmann::json::parse(testing::slurp(discovery_file_path(data_.path()))).at("token").get<std::string>();
  }
  void TearDown() override {
    bridge_.reset();
    CollabTest::TearDown();
  }

  nlohmann::json document_state() {
    httplib::Client client("127.0.0.1", bridge_->port());
    auto reply = client.Get("/kelvon-host/v1/document-state", {{"Authorization", "Bearer " + token_}});
    EXPECT_TRUE(reply) << "no answer";
    if (!reply) return nlohmann::json();
    EXPECT_EQ(reply->status, 200) << reply->body;
    return nlohmann::json::parse(reply->body);
  }

  testing::TempFolder home_;
  std::unique_ptr<HostBridge> bridge_;
  std::string token_;
};

TEST_F(BridgeTeamFileLockTest, ATeamDocumentCarriesItsLockTakenOncePerWindow) {
  ASSERT_TRUE(history::open_context_begin(*state_, "drive_1", "poster.psd", "v1", "", "sf-poster").ok());
  const nlohmann::json expected = {{"stableFileId", "sf-poster"}, {"holderUserId", "user-self"},
                                   {"holderIsSelf", true}};
  for (int call = 0; call < 2; ++call) {
    nlohmann::json reply = document_state();
    ASSERT_TRUE(reply.contains("teamFileLock")) << reply.dump();
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(reply["teamFileLock"][key], value) << key;
    EXPECT_TRUE(reply["teamFileLock"].contains("expiresAt"));
    EXPECT_TRUE(reply["teamFileLock"].contains("projectId"));
    EXPECT_EQ(reply["ok"], true);
  }
  // Two calls within the window: one lock request, then a read of the lock.
  EXPECT_EQ(count_to("POST", "/v1/cloud-history/file-locks"), 1u);
  EXPECT_EQ(count_to("GET", "/v1/cloud-history/file-locks?stableFileId=sf-poster"), 1u);

  // Outside team projects (no stable file id): no lock, nothing asked.
  ASSERT_TRUE(history::open_context_begin(*state_, "drive_1", "notes.psd", "v2", "").ok());
  const size_t asked = stand_in_.requests().size();
  nlohmann::json reply = document_state();
  EXPECT_FALSE(reply.contains("teamFileLock")) << reply.dump();
  EXPECT_EQ(reply["documentState"]["openContext"]["fileName"], "notes.psd");
  EXPECT_EQ(stand_in_.requests().size(), asked);
}

}  // namespace
}  // namespace kelvo
