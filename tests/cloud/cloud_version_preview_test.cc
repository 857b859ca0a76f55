// A preview of a cloud version larger than the first fetch's 64 MiB renders from its
// first 64 MiB, fetched without the rest: a full snapshot by one ranged GET, a delta
// version by the chunks that cover them. The stand-in records what storage was asked.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "capture/delta_capture.h"
#include "cloud/cloud_fixture.h"
#include "cloud/cloud_upload.h"
#include "history/chunks/content_source.h"
#include "history/location/storage_pools_config.h"
#include "previews/version_preview.h"
#include "support/image_test_files.h"

namespace kelvo::cloud {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kPreviewMiB = 1 << 20;
constexpr uint64_t kPreviewFirstFetch = 64 * kPreviewMiB;

class CloudVersionPreview : public testing::CloudTest {
 protected:
  // A small picture, then filler: 80 MiB in all, the picture within the first bytes.
  static std::string large_png() {
    std::string out = testing::make_test_png(64, 48);
    out.resize(80 * kPreviewMiB, '\x5a');
    return out;
  }

  std::string upload(const std::string& id, const std::string& file) {
    auto out = cloud_history_upload_version(*state_, "drive_1", file, id);
    EXPECT_TRUE(out.ok() && out->has_value()) << (out.ok() ? "off" : out.error());
    return out.ok() && out->has_value() ? (*out)->cloud_version_id : std::string();
  }

  // Every storage GET under `prefix`, with the Range it asked ("" for none).
  void record_storage_gets(const std::string& prefix) {
    stand_in_.intercept([this, prefix](const httplib::Request& req, httplib::Response&) {
      if (req.method == "GET" && req.path.rfind(prefix, 0) == 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        ranges_.push_back(req.get_header_value("Range"));
      }
      return false;
    });
  }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ranges_;
  }

  // The preview of the cloud version alone: no stored snapshot to read.
  Result<previews::MaterializedPreview> preview(const std::string& file, const std::string& cloud_id,
                                                const std::string& content, const fs::path& target) {
    previews::VersionPreviewTarget t;
    t.drive_id = "drive_1";
    t.file_name = file;
    t.version_id = "ev_cloud_only";
    t.source.cloud_version_id = cloud_id;
    t.source.content_hash = sha256_hex(content);
    return previews::materialize_version_preview(*state_, history::load_history_storage_pools_config(data_.path()),
                                                 t, 256, data_.path() / "previews", data_.path() / "work", target);
  }

  std::mutex mutex_;
  std::vector<std::string> ranges_;
};

TEST_F(CloudVersionPreview, ALargeFullSnapshotRendersFromOneRangedGetOfItsFirst64MiB) {
  // Stored whole, not as chunks.
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.delta.local_history_enabled = false;
                return true;
              }).ok());
  const std::string content = large_png();
  const std::string id = upload(record_version(content, "poster.png"), "poster.png");
  ASSERT_FALSE(id.empty());
  record_storage_gets("/storage/full/");
  const fs::path target = data_.path() / "poster-preview.png";
  auto made = preview("poster.png", id, content, target);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->source, target);
  EXPECT_FALSE(made->png.empty());
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-" + std::to_string(kPreviewFirstFetch - 1)});
  EXPECT_EQ(fs::file_size(target), kPreviewFirstFetch);
  stand_in_.intercept(nullptr);
}

TEST_F(CloudVersionPreview, ALargeDeltaVersionFetchesOnlyTheChunksOfItsFirst64MiB) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.delta.min_file_bytes = kPreviewMiB;
                p.delta.chunking_mode = "fixed_4m";
                return true;
              }).ok());
  const std::string content = large_png();
  history::MemoryContentSource source(content);
  auto v = capture::write_delta_version_entry(
      *state_, capture::DeltaVersionInput{"drive_1", "art.png", "ev_delta", 1700000000000, "saved", "", {},
                                          sha256_hex(content)},
      source, content.size());
  ASSERT_TRUE(v.has_value());
  {
    auto h = history::FileHistory::open_for_write(*state_, "drive_1", history::FileKey::of("art.png"));
    ASSERT_TRUE(h.ok());
    h->edit().versions.push_back(*v);
    ASSERT_TRUE(h->commit(history::load_history_storage_pools_config(data_.path())).ok());
  }
  const std::string id = upload("ev_delta", "art.png");
  ASSERT_FALSE(id.empty());
  record_storage_gets("/storage/chunk/");
  const fs::path target = data_.path() / "art-preview.png";
  auto made = preview("art.png", id, content, target);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_FALSE(made->png.empty());
  // Sixteen of the twenty 4 MiB chunks, each once, none asked for a range.
  const auto asked = ranges();
  EXPECT_EQ(asked.size(), 16u);
  for (const std::string& r : asked) EXPECT_EQ(r, "");
  EXPECT_EQ(fs::file_size(target), kPreviewFirstFetch);
}

TEST_F(CloudVersionPreview, ASmallCloudVersionComesWholeAndIsCheckedAgainstItsHash) {
  std::string content = testing::make_test_png(64, 48);
  content.resize(2 * kPreviewMiB, '\x5a');
  const std::string id = upload(record_version(content, "small.png"), "small.png");
  ASSERT_FALSE(id.empty());
  record_storage_gets("/storage/full/");
  const fs::path target = data_.path() / "small-preview.png";
  auto made = preview("small.png", id, content, target);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
  EXPECT_EQ(fs::file_size(target), content.size());
  stand_in_.intercept(nullptr);
}

// A stored full snapshot over 64 MiB renders from its leading 64 MiB, read from the
// snapshot file; nothing is asked of the service.
TEST_F(CloudVersionPreview, ALargeLocalSnapshotRendersFromItsLeadingPart) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.delta.local_history_enabled = false;
                return true;
              }).ok());
  const std::string content = large_png();
  const history::LocalHistoryVersion v = version(record_version(content, "poster.png"), "poster.png");
  ASSERT_FALSE(v.snapshot_rel.empty());
  ASSERT_FALSE(v.snapshot_rel.ends_with(".manifest.json"));
  previews::VersionPreviewTarget t;
  t.drive_id = "drive_1";
  t.file_name = "poster.png";
  t.version_id = v.id;
  t.source.snapshot_rel = v.snapshot_rel;
  t.source.content_hash = v.content_hash;
  const size_t asked = stand_in_.requests().size();
  const fs::path target = data_.path() / "poster-local-preview.png";
  auto made = previews::materialize_version_preview(
      *state_, history::load_history_storage_pools_config(data_.path()), t, 256, data_.path() / "previews",
      data_.path() / "work", target);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->source, target);
  EXPECT_FALSE(made->png.empty());
  EXPECT_EQ(fs::file_size(target), kPreviewFirstFetch);
  EXPECT_EQ(stand_in_.requests().size(), asked);
}

// A large cloud version whose first 64 MiB give no picture is downloaded whole for a
// second look only when the service states a length within 512 MiB, asked before any
// more of it is fetched.
TEST_F(CloudVersionPreview, ACloudVersionOverTheCapIsNeverDownloadedWholeForAPreview) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.delta.local_history_enabled = false;
                return true;
              }).ok());
  const std::string content(80 * kPreviewMiB, '\x5a');  // no picture anywhere in it
  const std::string id = upload(record_version(content, "noise.png"), "noise.png");
  ASSERT_FALSE(id.empty());
  // From the second download answer on (the first 64 MiB's), the service states 600 MiB.
  auto plans = std::make_shared<std::atomic<int>>(0);
  stand_in_.intercept([this, plans, id](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" && req.path.rfind("/storage/full/", 0) == 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      ranges_.push_back(req.get_header_value("Range"));
    }
    if (req.method == "GET" && req.path.ends_with("/download") && ++*plans > 1) {
      const nlohmann::json plan = {{"strategy", "single_get"},
                                   {"getUrl", stand_in_.origin() + "/storage/full/" + id},
                                   {"expectedByteLength", 600 * kPreviewMiB}};
      res.status = 200;
      res.set_content(plan.dump(), "application/json");
      return true;
    }
    return false;
  });
  auto made = preview("noise.png", id, content, data_.path() / "noise-preview.png");
  EXPECT_FALSE(made.ok());
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-" + std::to_string(kPreviewFirstFetch - 1)})
      << "only the first 64 MiB were fetched";
  // The first look's two answers (the whole, refused by its size, then the first 64 MiB)
  // and the length's.
  EXPECT_EQ(plans->load(), 3) << "the length was asked, and nothing more was fetched";

  // With its true length (80 MiB) stated, the whole version comes for the second look.
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ranges_.clear();
  }
  record_storage_gets("/storage/full/");
  made = preview("noise.png", id, content, data_.path() / "noise-preview.png");
  EXPECT_FALSE(made.ok());
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-" + std::to_string(kPreviewFirstFetch - 1), ""}));
  stand_in_.intercept(nullptr);
}

}  // namespace
}  // namespace kelvo::cloud
