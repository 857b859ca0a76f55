// Delta capture: the policy's size threshold, the full-snapshot interval, the delta
// chain, the recorded pool id, the manifest's time and the chunking report.
#include "capture/delta_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "activity/activity_log.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "base/atomic_file.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_paths.h"
#include "settings/app_preferences.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using history::LocalHistoryVersion;

// Checks how a capture decides to store content as a delta, and what it writes when it does. The
// rule tests call plain functions with hand-made values. The write tests save preferences into a
// temporary data root, call write_delta_version_entry through a fixture, then read the result back
// as a version, a manifest, rebuilt content and activity entries. The policy comes from the stored
// preferences, so a test sets it before it writes.
constexpr uint64_t kDeltaTestMiB = 1048576;

// Makes repeatable bytes from a linear congruential generator in wrapping 32-bit arithmetic. The
// same length and salt give the same bytes, and a shorter length gives a prefix of a longer one.
std::string delta_test_bytes(size_t n, char salt) {
  std::string s(n, '\0');
  uint32_t x = 97u + static_cast<uint8_t>(salt);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the lowest bits of such a generator cycle quickly: bit 0 just
    // alternates. Taken this way the byte sequence repeats after 16 MiB, which is longer than the
    // largest content here.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Sets just the time and the stored path, which are enough for counting a chain.
LocalHistoryVersion delta_test_version(uint64_t ts, std::string rel) {
  LocalHistoryVersion v;
  v.timestamp_ms = ts;
  v.snapshot_rel = std::move(rel);
  return v;
}

// The count sorts by time, walks from the newest version and stops at the first one that is not a
// manifest. Times 1 (snapshot), 3 and 2 (manifests) are read as 3, 2, 1 and give 2. A manifest
// older than the snapshot adds nothing, and neither does one below a newest version without
// content.
TEST(DeltaCaptureRules, ChainLengthCountsLeadingManifestsNewestFirst) {
  const std::string m = "History/local/d/f/a.manifest.json", b = "History/local/d/f/a.bin";
  struct Case {
    std::string name;
    std::vector<LocalHistoryVersion> versions;
    uint32_t expected;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"newest is a snapshot", {delta_test_version(1, m), delta_test_version(2, b), delta_test_version(0, m)}, 0},
      {"newest has no content", {delta_test_version(3, ""), delta_test_version(2, m)}, 0},
      {"two deltas over a snapshot", {delta_test_version(1, b), delta_test_version(3, m), delta_test_version(2, m)}, 2},
      // Equal times keep their list order: the snapshot listed first is the newer.
      {"tie, snapshot first", {delta_test_version(5, b), delta_test_version(5, m)}, 0},
      {"tie, delta first", {delta_test_version(5, m), delta_test_version(5, b)}, 1},
      {"newest first, two deltas", {delta_test_version(3, m), delta_test_version(2, m), delta_test_version(1, b), delta_test_version(0, m)}, 2},
      {"only the suffix", {delta_test_version(1, ".manifest.json")}, 1},
      {"a shorter name", {delta_test_version(1, "manifest.json")}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(capture::delta_chain_length(c.versions), c.expected) << c.name;
}

// An interval of 0 sets no limit. Otherwise a delta is allowed while chain + 1 is below every_n:
// with 3, chains of 0 and 1 pass and a chain of 2 is refused, so the third version is a full
// snapshot. An interval of 1 refuses even the first delta.
TEST(DeltaCaptureRules, AttemptAllowedByTheInterval) {
  struct Case {
    uint32_t every_n, chain;
    bool allowed;
  };
  const Case cases[] = {{0, 0, true}, {0, 1000, true}, {1, 0, false}, {3, 0, true}, {3, 1, true},
                        {3, 2, false}, {5, 3, true},   {5, 4, false}, {5, 9, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(capture::delta_attempt_allowed(c.every_n, c.chain), c.allowed) << c.every_n << "/" << c.chain;
  }
}

TEST(DeltaCaptureRules, PoolIdAndPaths) {
  EXPECT_FALSE(capture::version_storage_pool_id("primary"));
  EXPECT_FALSE(capture::version_storage_pool_id("cloud_staging"));
  // The two built-in names are matched with their exact letter case, so "Primary" counts as the id
  // of a pool and is recorded.
  EXPECT_EQ(capture::version_storage_pool_id("Primary"), std::optional<std::string>("Primary"));
  EXPECT_EQ(capture::version_storage_pool_id("pool_b"), std::optional<std::string>("pool_b"));
  const std::string staged = capture::delta_manifest_rel_for_new_version("drive_1", "a.psd", "v1");
  EXPECT_TRUE(staged.starts_with("Metadata/cloud_upload_staging/")) << staged;
  EXPECT_TRUE(staged.ends_with("/v1.manifest.json")) << staged;
  // The chunks of a staged manifest lie beside it.
  EXPECT_EQ(staged.substr(0, staged.rfind('/')) + "/chunks", history::cloud_upload_staging_dir("drive_1", "a.psd"));
  EXPECT_EQ(capture::content_hash_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DeltaCaptureRules, StreamedHashEqualsTheHashInMemory) {
  testing::TempFolder dir;
  // The length is odd, so reading in blocks of an even size ends with a short block, which must
  // enter the hash with its real length.
  const std::string bytes = delta_test_bytes(9 * kDeltaTestMiB + 17, 'h');  // over two read blocks
  ASSERT_TRUE(write_file_atomic_at(dir.path() / "f", bytes).ok());
  auto file = history::FileContentSource::open(dir.path() / "f");
  ASSERT_TRUE(file.ok());
  auto streamed = capture::content_hash_hex(*file);
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(*streamed, sha256_hex(bytes));
}

// The parent folders are created at any depth, while a relative path that climbs out of the root
// with ".." is refused with an error.
TEST(DeltaCaptureRules, CreateDataPathParent) {
  testing::TempFolder dir;
  ASSERT_TRUE(capture::create_data_path_parent(dir.path(), "Metadata/x/y/z.json").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "Metadata/x/y"));
  EXPECT_FALSE(capture::create_data_path_parent(dir.path(), "../escape/z.json").ok());
}

class DeltaCaptureWriteTest : public ::testing::Test {
 protected:
  DeltaCaptureWriteTest() : state_(make_app_state(data_.path())) {}

  // An empty allowlist, the default here, lets every extension through. A failed assertion in this
  // helper ends the helper, not the test that called it.
  void set_policy(uint64_t min_bytes, std::string mode, std::vector<std::string> allow = {}) {
    ASSERT_TRUE(app_preferences_update(data_.path(), [&](AppPreferences& p) {
                  p.delta.min_file_bytes = min_bytes;
                  p.delta.chunking_mode = mode;
                  p.delta.extension_allowlist = allow;
                  return true;
                }).ok());
  }

  // The file name is fixed, so its extension, psd, is what an allowlist is checked against. The
  // hash is computed from the same content that write() stores.
  capture::DeltaVersionInput input(const std::string& id, uint64_t ts, const std::string& content) const {
    return capture::DeltaVersionInput{"drive_1", "art.psd", id, ts, "saved", "", {}, sha256_hex(content)};
  }

  // An empty result means that no delta was written, as when the policy refuses the content.
  std::optional<LocalHistoryVersion> write(const std::string& id, uint64_t ts, const std::string& content) {
    history::MemoryContentSource source(content);
    return capture::write_delta_version_entry(*state_, input(id, ts, content), source, content.size());
  }

  // Returns the entries of one kind among the up to 600 requested from the log; a log that cannot
  // be listed gives an empty result.
  std::vector<ActivityItem> activities(std::string_view kind) const {
    std::vector<ActivityItem> out;
    auto items = activity_log_list(data_.path(), 600);
    if (items.ok()) {
      for (ActivityItem& i : *items) {
        if (i.kind == kind) out.push_back(std::move(i));
      }
    }
    return out;
  }

  // Must stay declared before state_: members are initialized in declaration order, and state_ is
  // built from this folder's path.
  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
};

TEST_F(DeltaCaptureWriteTest, ContentOfExactlyTheThresholdIsADelta) {
  set_policy(2 * kDeltaTestMiB, "fixed_4m");
  // One byte under the limit, 2,097,151 against 2,097,152, is refused; the write below, of exactly
  // the limit, is accepted.
  EXPECT_FALSE(write("short", 1, delta_test_bytes(2 * kDeltaTestMiB - 1, 's')));
  const std::string exact = delta_test_bytes(2 * kDeltaTestMiB, 'e');
  auto v = write("exact", 1700000123456, exact);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->commit_kind, "delta");
  EXPECT_EQ(v->size_bytes, exact.size());
  EXPECT_EQ(v->content_hash, sha256_hex(exact));
  EXPECT_EQ(v->branch_id, "main");
  EXPECT_FALSE(v->storage_pool_id);
  // The manifest carries the version's time in whole seconds.
  auto manifest = history::load_local_delta_manifest(*history::history_rel_to_abs(history_root(data_.path()),
                                                                                   v->snapshot_rel));
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  // The division drops the remainder: 1700000123456 ms becomes 1700000123 s, without rounding up.
  EXPECT_EQ(manifest->mtime, 1700000123);
  auto back = history::materialize_version_in_memory(data_.path(), {}, {v->snapshot_rel, std::nullopt});
  ASSERT_TRUE(back.ok());
  // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of binary content.
  EXPECT_TRUE(*back == exact);
  EXPECT_TRUE(activities("delta.chunking_mode.auto_selected").empty());  // not the automatic mode
}

TEST_F(DeltaCaptureWriteTest, PolicyRefusalsWriteNothing) {
  set_policy(kDeltaTestMiB, "fixed_4m", {"tif"});
  EXPECT_FALSE(write("v1", 1, delta_test_bytes(kDeltaTestMiB, 'a')));  // psd not allowed
  // The allowlist is emptied again, so the next refusal can come only from the local history
  // switch; the size already meets the threshold.
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.delta.extension_allowlist = {};
                p.delta.local_history_enabled = false;
                return true;
              }).ok());
  EXPECT_FALSE(write("v2", 1, delta_test_bytes(kDeltaTestMiB, 'a')));
  EXPECT_FALSE(fs::exists(history_root(data_.path()) / "local"));
  // A refusal by policy is an ordinary outcome, so it must not be logged as a failed write.
  EXPECT_TRUE(activities("delta.local.write_failed").empty());
}

// A drive's own minFileBytes replaces the general preference for that drive alone: drive_1 gets 1
// MiB, while drive_2, absent from the registry, keeps 64 MiB.
TEST_F(DeltaCaptureWriteTest, TheDrivesOverrideWins) {
  set_policy(64 * kDeltaTestMiB, "fixed_4m");
  const nlohmann::json registry = {
      {"v", 1},
      {"drives",
       {{{"id", "drive_1"}, {"name", "Work"}, {"type", "local"}, {"status", "online"}, {"createdAtMs", 1}, {"updatedAtMs", 1},
         {"deltaOverride", {{"minFileBytes", kDeltaTestMiB}}}}}}};
  ASSERT_TRUE(write_file_atomic_at(data_.path() / "drives.json", registry.dump()).ok());
  EXPECT_EQ(capture::effective_delta_policy_for_drive(*state_, "drive_1").min_file_bytes, kDeltaTestMiB);
  EXPECT_EQ(capture::effective_delta_policy_for_drive(*state_, "drive_2").min_file_bytes, 64 * kDeltaTestMiB);
  // At 1 MiB this content is far below the general 64 MiB, so it is stored only if the write
  // itself applies the override.
  EXPECT_TRUE(write("v1", 1, delta_test_bytes(kDeltaTestMiB, 'o')));
}

TEST_F(DeltaCaptureWriteTest, TheAutomaticChoiceIsReported) {
  set_policy(kDeltaTestMiB, "auto");
  const std::string content = delta_test_bytes(kDeltaTestMiB + 5, 'u');
  ASSERT_TRUE(write("v1", 1, content));
  const auto reports = activities("delta.chunking_mode.auto_selected");
  ASSERT_EQ(reports.size(), 1u);
  const nlohmann::json& meta = reports[0].meta;
  EXPECT_EQ(meta["versionId"], "v1");
  EXPECT_EQ(meta["fileSize"], content.size());
  // The keys have to be present even where a cut was not evaluated; such values are null, as the
  // last two checks show.
  for (const char* key : {"driveId", "fileName", "fixedNewBytes", "fixedStopped", "cdcNewBytes", "cdcStopped",
                          "cdcV2NewBytes", "cdcV2Stopped", "evalMs", "cdcEvalSkipped"}) {
    EXPECT_TRUE(meta.contains(key)) << key;
  }
  // Nothing was stored before this first version: every cut would store every byte,
  // and the new file is cut by the second FastCDC generation in one pass.
  EXPECT_EQ(meta["chosen"], "fastcdc_v2") << meta.dump();
  EXPECT_EQ(meta["cdcEvalSkipped"], "nothing_stored");
  // The new bytes equal the whole file, 1,048,581, because no earlier chunk could be reused.
  EXPECT_EQ(meta["cdcV2NewBytes"], content.size());
  EXPECT_TRUE(meta["fixedNewBytes"].is_null());
  EXPECT_TRUE(meta["cdcStopped"].is_null());
}

}  // namespace
}  // namespace kelvo
