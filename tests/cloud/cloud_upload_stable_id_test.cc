// The stable file id an upload sends: the one a fresh open-version context names for
// the file (recorded for a local drive, kept unrecorded when the version was opened
// from the cloud), else the one the file's stable-id entry holds or makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/record_kit/record_io.h"
#include "cloud/cloud_fixture.h"
#include "cloud/cloud_upload.h"
#include "history/location/stable_file_ids.h"
#include "history/records/open_version_context.h"
#include "support/manual_clock.h"

namespace kelvo::cloud {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNowMs = 1'765'000'000'000;
constexpr const char* kContextId = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
constexpr const char* kContextIdCanonical = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class CloudUploadStableId : public testing::CloudTest {
 protected:
  CloudUploadStableId() { state_->services->clock = clock_; }

  void write_context(const std::string& drive, const std::string& file, uint64_t opened_at_ms,
                     const std::string& stable_id) {
    history::OpenContext context;
    context.drive_id = drive;
    context.file_name = file;
    context.opened_at_ms = opened_at_ms;
    context.stable_file_id = stable_id;
    const fs::path path = data_.path() / std::string(history::kOpenContextRel);
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic_at(path, kit::to_json_pretty(context)).ok());
  }

  // Uploads a new version of `file`; the stableFileId its init sent, or the error.
  std::string upload(const std::string& file) {
    const std::string id = record_version("content of " + file, file);
    auto out = cloud_history_upload_version(*state_, "drive_1", file, id);
    if (!out.ok()) return "error " + out.error();
    const auto inits = requests_to("/v1/cloud-history/uploads/init");
    if (inits.empty()) return "no init";
    return nlohmann::json::parse(inits.back().body).value("stableFileId", "");
  }

  std::optional<std::string> recorded(const std::string& drive, const std::string& file) const {
    return history::stable_file_id_get(data_.path(), drive, file);
  }

  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>(kNowMs);
};

TEST_F(CloudUploadStableId, AFreshContextOfTheSameDriveGivesItsIdAndRecordsIt) {
  // Opened exactly eight hours ago still counts; names compare trimmed.
  write_context(" drive_1 ", " posters/a.psd ", kNowMs - history::kOpenContextFreshMs, kContextId);
  EXPECT_EQ(upload("posters/a.psd"), kContextIdCanonical);
  EXPECT_EQ(recorded("drive_1", "posters/a.psd"), kContextIdCanonical);
}

TEST_F(CloudUploadStableId, AContextOneMillisecondTooOldIsNotUsed) {
  write_context("drive_1", "b.psd", kNowMs - history::kOpenContextFreshMs - 1, kContextId);
  const std::string sent = upload("b.psd");
  EXPECT_NE(sent, kContextIdCanonical);
  EXPECT_EQ(sent.size(), 36u) << sent;
  EXPECT_EQ(recorded("drive_1", "b.psd"), sent);
}

TEST_F(CloudUploadStableId, AContextOpenedInTheFutureCountsAsJustOpened) {
  write_context("drive_1", "c.psd", kNowMs + 60'000, kContextId);
  EXPECT_EQ(upload("c.psd"), kContextIdCanonical);
}

// A version opened from the cloud and saved on a local drive keeps the cloud file's
// id; the local drive's entry is not made from it.
TEST_F(CloudUploadStableId, AVersionOpenedFromTheCloudKeepsItsIdUnrecorded) {
  write_context(std::string(history::kCloudHistoryServerDriveId), "d.psd", kNowMs - 1000, kContextId);
  EXPECT_EQ(upload("d.psd"), kContextIdCanonical);
  EXPECT_EQ(recorded("drive_1", "d.psd"), std::nullopt);
}

TEST_F(CloudUploadStableId, AContextOfAnotherFileOrLocalDriveIsNotUsed) {
  write_context("drive_2", "e.psd", kNowMs - 1000, kContextId);
  EXPECT_NE(upload("e.psd"), kContextIdCanonical);
  write_context("drive_1", "other.psd", kNowMs - 1000, kContextId);
  EXPECT_NE(upload("f.psd"), kContextIdCanonical);
  // A blank id in a matching context leaves the map's rule.
  write_context("drive_1", "g.psd", kNowMs - 1000, "  ");
  EXPECT_EQ(upload("g.psd").size(), 36u);
}

TEST_F(CloudUploadStableId, AMatchingContextWhoseIdIsNoUuidFailsTheUpload) {
  write_context("drive_1", "h.psd", kNowMs - 1000, "not-a-uuid");
  EXPECT_EQ(upload("h.psd"), "error invalid_input");
  EXPECT_TRUE(requests_to("/v1/cloud-history/uploads/init").empty());
}

// The entry a file already has wins over a context's other id: one file, one id.
TEST_F(CloudUploadStableId, AFileThatHasAnIdKeepsIt) {
  auto first = history::get_or_create_stable_file_id(data_.path(), "drive_1", "i.psd");
  ASSERT_TRUE(first.ok());
  write_context("drive_1", "i.psd", kNowMs - 1000, kContextId);
  EXPECT_EQ(upload("i.psd"), *first);
}

}  // namespace
}  // namespace kelvo::cloud
