// A cloud version read into memory under a cap, and only its first bytes: a delta
// version by the chunks that cover them, each fetched once, a full snapshot by a
// ranged GET; nothing written to disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "capture/delta_capture.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_fixture.h"
#include "cloud/cloud_upload.h"
#include "history/chunks/content_source.h"
#include "history/hooks/cloud_version_download.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::cloud {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kOneMiB = 1 << 20;

// Adds helpers that put a delta version or a full snapshot in the cloud, and counters for chunk
// requests and local files. The counters run on totals, so tests compare values taken before and
// after a call.
class CloudDownloadMemory : public testing::CloudTest {
 protected:
  // Four distinct 4 MiB chunks and a short fifth.
  static std::string delta_content() {
    std::string out;
    // Each letter fills exactly one chunk, so the chunks have different hashes; with the half MiB
    // at the end the content is 16.5 MiB long.
    for (char c : {'a', 'b', 'c', 'd'}) out += std::string(4 * kOneMiB, c);
    return out + std::string(kOneMiB / 2, 'e');
  }

  // Records `content` as a delta version of "art.bin" and uploads it; its cloud id.
  std::string uploaded_delta(const std::string& content) {
    EXPECT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                  p.delta.min_file_bytes = kOneMiB;
                  p.delta.chunking_mode = "fixed_4m";
                  return true;
                }).ok());
    history::MemoryContentSource source(content);
    auto v = capture::write_delta_version_entry(
        *state_, capture::DeltaVersionInput{"drive_1", "art.bin", "ev_delta", 1700000000000, "saved", "", {},
                                            sha256_hex(content)},
        source, content.size());
    EXPECT_TRUE(v.has_value());
    if (!v) return {};
    {
      // The inner block ends the life of the write handle after its commit, so it is no longer
      // held when the upload below runs.
      auto h = history::FileHistory::open_for_write(*state_, "drive_1", history::FileKey::of("art.bin"));
      EXPECT_TRUE(h.ok());
      h->edit().versions.push_back(*v);
      EXPECT_TRUE(h->commit(history::load_history_storage_pools_config(data_.path())).ok());
    }
    return upload("ev_delta", "art.bin");
  }

  std::string upload(const std::string& id, const std::string& file) {
    auto out = cloud_history_upload_version(*state_, "drive_1", file, id);
    // An ok result may still be empty, meaning nothing was uploaded; the message calls that "off".
    // Callers get an empty id in both failing cases and must stop there.
    EXPECT_TRUE(out.ok() && out->has_value()) << (out.ok() ? "off" : out.error());
    return out.ok() && out->has_value() ? (*out)->cloud_version_id : std::string();
  }

  size_t storage_gets(std::string_view prefix) const {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix,
    // and each match adds one.
    for (const auto& r : stand_in_.requests()) n += r.method == "GET" && r.path.rfind(prefix, 0) == 0;
    return n;
  }
  size_t files_under(const fs::path& dir) const {
    size_t n = 0;
    std::error_code ec;
    // The error code makes a folder that cannot be opened count as empty instead of throwing.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file();
    return n;
  }
};

TEST_F(CloudDownloadMemory, ADeltaVersionComesIntoMemoryUnderItsCap) {
  const std::string content = delta_content();
  const std::string id = uploaded_delta(content);
  ASSERT_FALSE(id.empty());
  // The cap is inclusive: content of exactly this size is still delivered.
  auto whole = cloud_history_download_version_bytes(*state_, id, content.size());
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_TRUE(*whole == content);
  // One byte short of its size: refused before a chunk is fetched.
  const size_t chunk_gets = storage_gets("/storage/chunk/");
  auto over = cloud_history_download_version_bytes(*state_, id, content.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "preview_too_large");
  // The unchanged count shows that the size is known before the chunks are asked for.
  EXPECT_EQ(storage_gets("/storage/chunk/"), chunk_gets);
  // Through the store's hook, checked against the version's hash.
  auto hooked = history::cloud_history_download_version_bytes(*state_, id, content.size(), sha256_hex(content));
  ASSERT_TRUE(hooked.ok()) << hooked.error();
  // The bytes are the right ones, but the hash handed in is not theirs, so the hook gives an error
  // in place of the content.
  EXPECT_EQ(history::cloud_history_download_version_bytes(*state_, id, content.size(), std::string(64, '0')).error(),
            "download_hash_mismatch");
}

TEST_F(CloudDownloadMemory, APrefixEndingInTheThirdChunkFetchesThree) {
  const std::string content = delta_content();
  const std::string id = uploaded_delta(content);
  ASSERT_FALSE(id.empty());
  // A length of 0 needs no chunk and 4 MiB exactly one; one byte more reaches into the second. 8
  // MiB and 10 bytes end in the third, and a length beyond the content fetches all five and
  // returns what there is.
  struct Case {
    uint64_t length;
    size_t chunks;
  } cases[] = {
      {0, 0}, {1, 1}, {4 * kOneMiB, 1}, {4 * kOneMiB + 1, 2}, {8 * kOneMiB + 10, 3}, {content.size() + 100, 5},
  };
  // Counted after the upload, so that files the upload itself may leave do not count against the
  // downloads.
  const size_t files_before = files_under(data_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const size_t before = storage_gets("/storage/chunk/");
    auto prefix = cloud_history_download_version_prefix(*state_, id, c.length);
    ASSERT_TRUE(prefix.ok()) << prefix.error();
    // Like the prefix itself, substr stops at the end of the content, so the last row compares
    // with all of it.
    EXPECT_TRUE(*prefix == content.substr(0, c.length));
    EXPECT_EQ(storage_gets("/storage/chunk/") - before, c.chunks);
  }
  EXPECT_EQ(files_under(data_.path()), files_before);  // nothing written on the way
}

TEST_F(CloudDownloadMemory, APrefixFetchesARepeatedChunkPositionOnce) {
  // The same chunk twice: both positions are fetched, each once.
  const std::string content = std::string(4 * kOneMiB, 'a') + std::string(4 * kOneMiB, 'a') + std::string(kOneMiB, 'b');
  const std::string id = uploaded_delta(content);
  ASSERT_FALSE(id.empty());
  const size_t before = storage_gets("/storage/chunk/");
  // One byte past 8 MiB touches three positions: a, a and b. Downloads go by position, so the
  // repeated chunk is requested twice, whereas an upload sends it once.
  auto prefix = cloud_history_download_version_prefix(*state_, id, 8 * kOneMiB + 1);
  ASSERT_TRUE(prefix.ok()) << prefix.error();
  EXPECT_TRUE(*prefix == content.substr(0, 8 * kOneMiB + 1));
  EXPECT_EQ(storage_gets("/storage/chunk/") - before, 3u);
}

TEST_F(CloudDownloadMemory, ATamperedChunkGivesItsCodeAndNoBytes) {
  const std::string content = delta_content();
  const std::string id = uploaded_delta(content);
  ASSERT_FALSE(id.empty());
  const std::string second = sha256_hex(std::string(4 * kOneMiB, 'b'));
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" || req.path != "/storage/chunk/" + second) return false;
    // Same length as the real chunk, so the damage shows only in the hash.
    res.set_content(std::string(4 * kOneMiB, 'B'), "application/octet-stream");
    return true;
  });
  // Only one byte of the second chunk is wanted, yet its hash covers the whole chunk, so the
  // damage is still found and the good first chunk is not returned alone.
  EXPECT_EQ(cloud_history_download_version_prefix(*state_, id, 4 * kOneMiB + 1).error(), "chunk_hash_mismatch");
  EXPECT_EQ(cloud_history_download_version_bytes(*state_, id, content.size()).error(), "chunk_hash_mismatch");
  // The first chunk alone does not need the damaged one.
  auto first = cloud_history_download_version_prefix(*state_, id, 4 * kOneMiB);
  ASSERT_TRUE(first.ok()) << first.error();
  // The handler refers to a local of this test, so it is removed before that local goes out of
  // scope.
  stand_in_.intercept(nullptr);
}

TEST_F(CloudDownloadMemory, AFullSnapshotComesWholeOrByItsFirstBytes) {
  const std::string content = "full snapshot " + std::string(300000, 'f') + " end";
  const std::string id = upload(record_version(content), "poster.bin");
  ASSERT_FALSE(id.empty());
  auto whole = cloud_history_download_version_bytes(*state_, id, content.size());
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_TRUE(*whole == content);
  // The content is 300018 bytes long, so a cap of 1000 refuses it. The prefix call below takes the
  // same number as a length to cut at and succeeds.
  auto capped = cloud_history_download_version_bytes(*state_, id, 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), "preview_too_large");
  auto head = cloud_history_download_version_prefix(*state_, id, 1000);
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(*head, content.substr(0, 1000));
  // The store is asked for the first bytes only, without a bearer.
  std::string range, bearer = "none";
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response&) {
    if (req.method == "GET" && req.path.rfind("/storage/full/", 0) == 0) {
      range = req.get_header_value("Range");
      bearer = req.get_header_value("Authorization");
    }
    return false;
  });
  ASSERT_TRUE(cloud_history_download_version_prefix(*state_, id, 1000).ok());
  // Both ends of a byte range are included, so 0-999 asks for 1000 bytes.
  EXPECT_EQ(range, "bytes=0-999");
  EXPECT_EQ(bearer, "");
  stand_in_.intercept(nullptr);
}

}  // namespace
}  // namespace kelvo::cloud
