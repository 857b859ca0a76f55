#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/delta_capture.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_fixture.h"
#include "cloud/cloud_upload.h"
#include "cloud/cloud_upload_worker.h"
#include "history/chunks/content_source.h"
#include "base/sha256.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::cloud {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

class CloudDeltaUploadTest : public testing::CloudTest {
 protected:
  // A delta version of "art.bin" in 4 MiB chunks holding `content`; its id.
  std::string delta_version(const std::string& id, const std::string& content) {
    // The size floor drops to 1 MiB so the 9 MiB content qualifies, and fixed 4 MiB chunks put the
    // borders at known offsets, which lets the tests compute chunk hashes themselves.
    EXPECT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                  p.delta.min_file_bytes = kMiB;
                  p.delta.chunking_mode = "fixed_4m";
                  return true;
                }).ok());
    history::MemoryContentSource source(content);
    // This yields the version's entry but does not list it in the file's history; the push and
    // commit below do that, and the upload finds the version by its id there.
    auto v = capture::write_delta_version_entry(
        *state_, capture::DeltaVersionInput{"drive_1", "art.bin", id, 1700000000000, "saved", "", {},
                                            sha256_hex(content)},
        source, content.size());
    EXPECT_TRUE(v.has_value());
    if (!v) return {};
    auto h = history::FileHistory::open_for_write(*state_, "drive_1", history::FileKey::of("art.bin"));
    EXPECT_TRUE(h.ok());
    h->edit().versions.push_back(*v);
    EXPECT_TRUE(h->commit(history::load_history_storage_pools_config(data_.path())).ok());
    return id;
  }
  std::string content() const {
    // Three chunks of 4, 4 and 1 MiB, of which the first two are equal, so only two distinct
    // hashes exist.
    return std::string(4 * kMiB, 'a') + std::string(4 * kMiB, 'a') + std::string(kMiB, 'b');
  }
};

TEST_F(CloudDeltaUploadTest, EachDistinctChunkIsSentOnceThenTheManifestThenTheCompletion) {
  const std::string id = delta_version("ev_delta", content());
  // The manifest suffix proves that the version was stored as chunks; a full snapshot would make
  // the rest of the test meaningless.
  ASSERT_TRUE(version(id, "art.bin").snapshot_rel.ends_with(".manifest.json"));
  auto out = cloud_history_upload_version(*state_, "drive_1", "art.bin", id);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out->has_value());
  // The length is that of the whole content, 9 MiB, although only 5 MiB of distinct chunks are
  // sent.
  EXPECT_EQ((*out)->byte_length, content().size());
  const auto puts = stand_in_.storage_puts();
  const std::string a = sha256_hex(std::string(4 * kMiB, 'a'));
  const std::string b = sha256_hex(std::string(kMiB, 'b'));
  EXPECT_EQ(puts.at("/storage/chunk/" + a), 1);
  EXPECT_EQ(puts.at("/storage/chunk/" + b), 1);
  EXPECT_EQ(puts.at("/storage/manifest/cv_1"), 1);
  // In that order: chunks, manifest, completion; no PATCH for a version without metadata.
  std::vector<std::string> order;
  for (const auto& r : stand_in_.requests()) order.push_back(r.method + " " + r.path);
  // Five requests are the init, two chunks, the manifest and the completion. Which chunk goes
  // first is left open, so positions 1 and 2 are not checked.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "POST /v1/cloud-history/uploads/init");
  EXPECT_EQ(order[3], "PUT /storage/manifest/cv_1");
  EXPECT_EQ(order[4], "POST /v1/cloud-history/uploads/complete");
  // The completion must carry the hash of the manifest exactly as storage received it, byte for
  // byte.
  auto complete = nlohmann::json::parse(stand_in_.requests()[4].body);
  EXPECT_EQ(complete["manifestJsonSha256"], sha256_hex(stand_in_.object("/storage/manifest/cv_1")));

  // Downloaded again chunk by chunk, byte for byte.
  const fs::path back = data_.path() / "back" / "art.bin";
  std::string hashed;
  auto got = cloud_history_download_version(*state_, "cv_1", back, &hashed);
  ASSERT_TRUE(got.ok()) << got.error();
  std::ifstream in(back, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content());
  EXPECT_EQ(hashed, sha256_hex(content())) << "the whole content hashed as its chunks are written";
}

TEST_F(CloudDeltaUploadTest, APlanMissingAChunkIsRefusedBeforeAnyPut) {
  const std::string id = delta_version("ev_delta", content());
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/uploads/init") return false;
    const std::string a = sha256_hex(std::string(4 * kMiB, 'a'));
    // The version needs the chunks of a and b, but this plan gives an address for a alone. Sending
    // a first and then finding b missing would leave a useless object in storage, so the plan is
    // checked as a whole beforehand.
    nlohmann::json plan = {{"versionId", "cv_9"},
                           {"upload",
                            {{"strategy", "delta_manifest"},
                             {"manifestPutUrl", stand_in_.origin() + "/storage/manifest/cv_9"},
                             {"chunks", {{{"hash", a}, {"putUrl", stand_in_.origin() + "/storage/chunk/" + a}}}}}}};
    res.set_content(plan.dump(), "application/json");
    return true;
  });
  auto out = cloud_history_upload_version(*state_, "drive_1", "art.bin", id);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "invalid_data");
  EXPECT_TRUE(stand_in_.storage_puts().empty());
}

TEST_F(CloudDeltaUploadTest, ATamperedChunkLeavesNoFile) {
  const std::string id = delta_version("ev_delta", content());
  ASSERT_TRUE(cloud_history_upload_version(*state_, "drive_1", "art.bin", id).ok());
  const std::string b = sha256_hex(std::string(kMiB, 'b'));
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" || req.path != "/storage/chunk/" + b) return false;
    // The replacement has the right length, 1 MiB, so only the chunk's hash can reveal it.
    res.set_content(std::string(kMiB, 'c'), "application/octet-stream");
    return true;
  });
  const fs::path dest = data_.path() / "back" / "art.bin";
  auto got = cloud_history_download_version(*state_, "cv_1", dest);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "chunk_hash_mismatch");
  EXPECT_FALSE(fs::exists(dest));
  // The target's folder was created but holds nothing, so no partly written file under another
  // name stays behind either.
  EXPECT_TRUE(fs::is_empty(dest.parent_path()));
}

}  // namespace
}  // namespace kelvo::cloud
