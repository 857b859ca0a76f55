// Eviction on real history documents, snapshots, manifests and chunks under a
// temporary data root and a secondary pool: what is refused, what moves, that a moved
// version reads back byte for byte from the pool, and what a failed move leaves.
#include "history/location/storage_pool_eviction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/stored_versions_fixture.h"
#include "support/chunk_content.h"
#include "support/manual_clock.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Runs batches that move old versions from the history root to the pool folder, then checks the
// stored document, the files on both sides and the content read back. The fixture puts a
// hand-stepped clock and this event recorder into the shared services; tests save a document,
// evict, and compare records and folders. The version's storage_pool_id ties the two sides
// together, since it tells a reader which root the unchanged relative path belongs to. Events are
// appended under the mutex, which a test must also hold while it reads the list.
class EvictionEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    // The views may point at text that ends with the call, so both are copied into owned strings.
    events.emplace_back(std::string(event), std::string(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

class StoragePoolEviction : public testing::StoredVersionsTest {
 protected:
  StoragePoolEviction() {
    // Members with initialisers are built before this body runs, so clock_ and events_ already
    // hold objects although they are declared further down.
    state_->services->clock = clock_;
    state_->services->events = events_;
  }

  // The version's whole content read where its record says it lies.
  std::string read_back(const std::string& id) {
    const LocalHistory doc = stored();
    const LocalHistoryVersion& v = version(doc, id);
    // The pool id and relative path come from the stored record, so a version moved without its
    // record, or recorded without its files, would not read back properly.
    auto bytes = materialize_version_in_memory(data_.path(), config_,
                                               {v.snapshot_rel, std::optional<std::string>(v.storage_pool_id),
                                                v.content_hash});
    // EXPECT is used because ASSERT needs a function returning void; a failed read is reported
    // here and then yields an empty string.
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    return bytes.ok() ? *bytes : "";
  }
  IoResult<StoragePoolEvictionResult> evict(uint32_t batch = 10, std::string target = "pool_a") {
    return storage_pool_evict_versions(*state_, config_, target, batch);
  }
  // Sets the SHA-256 of the content on a copy of the version. Versions not passed through here
  // keep whatever hash their builder gave them.
  LocalHistoryVersion hashed(LocalHistoryVersion v, const std::string& content) const {
    v.content_hash = sha256_hex(content);
    return v;
  }

  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<EvictionEvents> events_ = std::make_shared<EvictionEvents>();
};

TEST_F(StoragePoolEviction, TargetsThatNameNoSecondaryFolderAreRefusedBeforeAnythingMoves) {
  save(doc_of({full_version("v1", 1000, "old"), full_version("v2", 2000, "new")}));
  struct Case {
    std::string target;
    HistoryStoragePoolsConfig config;
    std::string code;
  };
  HistoryStoragePoolsConfig no_path;
  no_path.secondary_pools.push_back({"blank", "", std::nullopt, 0});
  HistoryStoragePoolsConfig at_root;
  at_root.secondary_pools.push_back({"root", primary().string(), std::nullopt, 0});
  HistoryStoragePoolsConfig missing;
  missing.secondary_pools.push_back({"gone", (pool() / "not-there").string(), std::nullopt, 0});
  // Ids are trimmed, and a blank one is refused with the same code as primary. The external_apfs
  // id is unknown even though it carries the path of a real pool folder. The last three are
  // configured pools whose folder is empty, equal to the history root, or absent.
  const std::vector<Case> cases = {
      {"primary", config_, "storage_pool_eviction_invalid_target"},
      {"  primary ", config_, "storage_pool_eviction_invalid_target"},
      {"   ", config_, "storage_pool_eviction_invalid_target"},
      {"cloud_staging", config_, "storage_pool_eviction_unknown_pool_id"},
      {"external_apfs:" + pool().string(), config_, "storage_pool_eviction_unknown_pool_id"},
      {"blank", no_path, "storage_pool_eviction_target_unresolved"},
      {"root", at_root, "storage_pool_eviction_target_resolves_primary"},
      {"gone", missing, "storage_pool_eviction_target_missing"},
  };
  for (const Case& c : cases) {
    // Calls the function directly because evict() would pass config_ and not the case's own
    // configuration.
    auto result = storage_pool_evict_versions(*state_, c.config, c.target, 5);
    ASSERT_FALSE(result.ok()) << c.target;
    EXPECT_EQ(result.error().message, c.code) << c.target;
  }
  // A missing target must be refused without being created, so a folder that is not mounted does
  // not turn into an ordinary directory.
  EXPECT_FALSE(fs::exists(pool() / "not-there"));
  EXPECT_FALSE(stored().versions[0].storage_pool_id);
  EXPECT_EQ(read_back("v1"), "old");
}

TEST_F(StoragePoolEviction, OldVersionsMoveOnceAndReadBackByteForByteFromThePool) {
  const std::string delta_content = testing::chunk_test_seeded_bytes(7, 3 << 20);
  // The newest version is not a candidate, so of these three v1 and v2 can move: one stored whole,
  // one as a manifest with chunks.
  save(doc_of({hashed(full_version("v1", 1000, "first full"), "first full"),
               hashed(delta_version("v2", 2000, delta_content), delta_content),
               full_version("v3", 3000, "newest stays")}));
  // Taken before the batch, because the old locations have to be checked after the record has
  // changed.
  const LocalHistory before = stored();
  const fs::path v1_source = in_root(primary(), version(before, "v1").snapshot_rel);
  const fs::path v2_manifest = in_root(primary(), version(before, "v2").snapshot_rel);
  ASSERT_TRUE(fs::exists(v2_manifest));

  auto result = evict(0);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The fields read as target, batch size used, versions moved, bytes moved and skipped. The 10
  // bytes are the length of "first full".
  EXPECT_EQ(*result, (StoragePoolEvictionResult{"pool_a", 1, 1, 10, 0})) << "0 reads as 1: the oldest only";
  // Up to 500 are allowed, but v1 has gone and v3 stays, so v2 alone moves.
  result = evict(500);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->versions_moved, 1u);
  EXPECT_EQ(result->skipped, 0u);
  EXPECT_GE(result->bytes_moved, delta_content.size());

  const LocalHistory after = stored();
  EXPECT_EQ(version(after, "v1").storage_pool_id, std::optional<std::string>("pool_a"));
  EXPECT_EQ(version(after, "v2").storage_pool_id, std::optional<std::string>("pool_a"));
  EXPECT_FALSE(version(after, "v3").storage_pool_id) << "the newest version stays";
  EXPECT_EQ(version(after, "v1").snapshot_rel, version(before, "v1").snapshot_rel) << "stored paths keep";
  EXPECT_FALSE(fs::exists(v1_source));
  EXPECT_FALSE(fs::exists(v2_manifest));
  EXPECT_TRUE(fs::exists(in_root(pool(), version(after, "v2").snapshot_rel)));
  const fs::path root_chunks = in_root(primary(), local_chunk_dir_rel_for_file(drive_, file_));
  size_t left = 0;
  // The chunk folder itself may be gone too, which counts as zero files left.
  if (fs::exists(root_chunks))
    for (const auto& entry : fs::recursive_directory_iterator(root_chunks)) left += entry.is_regular_file();
  EXPECT_EQ(left, 0u) << "the moved delta's chunks leave the history root";
  EXPECT_EQ(read_back("v1"), "first full");
  // Comparing inside EXPECT_TRUE keeps a failure from printing 3 MiB of content.
  EXPECT_TRUE(read_back("v2") == delta_content);
  EXPECT_EQ(read_back("v3"), "newest stays");

  // Never moved twice: a later batch finds nothing, and the pool's copies stay.
  const std::string pool_copy = slurp(in_root(pool(), version(after, "v1").snapshot_rel));
  result = evict(500);
  ASSERT_TRUE(result.ok());
  // Versions already in the pool are not candidates, so they count neither as moved nor as
  // skipped.
  EXPECT_EQ(*result, (StoragePoolEvictionResult{"pool_a", 500, 0, 0, 0}));
  EXPECT_EQ(slurp(in_root(pool(), version(after, "v1").snapshot_rel)), pool_copy);
  EXPECT_TRUE(read_back("v2") == delta_content);
}

TEST_F(StoragePoolEviction, ADestinationOfTheSameLengthButOtherBytesIsReplaced) {
  save(doc_of({hashed(full_version("v1", 1000, "the real bytes"), "the real bytes"),
               full_version("v2", 2000, "newest")}));
  const std::string rel = version(stored(), "v1").snapshot_rel;
  // Both texts are 14 bytes long, so a check by size alone would take this file for a finished
  // copy and then lose the real content with the source.
  put(in_root(pool(), rel), "other bytes!!!");
  ASSERT_EQ(std::string("other bytes!!!").size(), std::string("the real bytes").size());

  auto result = evict();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->versions_moved, 1u);
  EXPECT_EQ(slurp(in_root(pool(), rel)), "the real bytes");
  EXPECT_EQ(read_back("v1"), "the real bytes");
  // Temporaries would lie beside the destination with .copy. in their names, so its folder is
  // searched once the batch is done.
  for (const auto& entry : fs::directory_iterator(in_root(pool(), rel).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".copy."), std::string::npos) << "no temporary is left";
}

TEST_F(StoragePoolEviction, AVersionPinnedBetweenItsCopyAndItsRecordIsRolledBack) {
  const std::string delta_content = testing::chunk_test_seeded_bytes(3, 2 << 20);
  save(doc_of({full_version("v1", 1000, "to be pinned"), delta_version("v2", 2000, delta_content),
               full_version("v3", 3000, "newest")}));
  auto probe = std::make_shared<StoragePoolEvictionProbe>();
  std::vector<std::string> seen;
  // The hook runs for each candidate after its files are copied and before its record changes,
  // which is the gap where another writer can get in.
  probe->before_record = [&](const std::string& id) {
    seen.push_back(id);
    if (id != "v2") return;
    EXPECT_TRUE(fs::exists(in_root(pool(), version(stored(), "v2").snapshot_rel))) << "copied before the record";
    // A failed ASSERT in here leaves the lambda only; the batch and the rest of the test go on.
    auto history = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(history.ok());
    for (auto& v : history->edit().versions)
      if (v.id == "v2") v.pinned = true;
    // The commit makes the pin part of the stored document, so what the batch knew about v2 when
    // it copied it is out of date.
    ASSERT_TRUE(history->commit(config_).ok());
  };
  state_->services->provide<StoragePoolEvictionProbe>(probe);

  auto result = evict();
  ASSERT_TRUE(result.ok());
  // v1 gives one moved version and the 12 bytes of "to be pinned". v2 is the one skipped, and its
  // copied bytes are not in the total.
  EXPECT_EQ(*result, (StoragePoolEvictionResult{"pool_a", 10, 1, 12, 1}));
  // v3 never reaches the hook because the newest version is no candidate.
  EXPECT_EQ(seen, (std::vector<std::string>{"v1", "v2"}));
  const LocalHistory after = stored();
  EXPECT_EQ(version(after, "v1").storage_pool_id, std::optional<std::string>("pool_a"));
  EXPECT_FALSE(version(after, "v2").storage_pool_id);
  EXPECT_TRUE(version(after, "v2").pinned);
  EXPECT_FALSE(fs::exists(in_root(pool(), version(after, "v2").snapshot_rel))) << "its manifest copy went";
  const fs::path pool_chunks = in_root(pool(), local_chunk_dir_rel_for_file(drive_, file_));
  size_t chunk_files = 0;
  if (fs::exists(pool_chunks))
    for (const auto& entry : fs::recursive_directory_iterator(pool_chunks)) chunk_files += entry.is_regular_file();
  EXPECT_EQ(chunk_files, 0u) << "no manifest in the pool names its chunks";
  EXPECT_TRUE(read_back("v2") == delta_content) << "the history root keeps it whole";
}

TEST_F(StoragePoolEviction, AManualAndAnAutomaticBatchShareOneLockAndTheAutomaticOneWaits45Seconds) {
  save(doc_of({full_version("v1", 1000, "one"), full_version("v2", 2000, "two"), full_version("v3", 3000, "three"),
               full_version("v4", 4000, "four"), full_version("v5", 5000, "five"), full_version("v6", 6000, "six")}));
  HistoryStoragePoolsConfig auto_config = config_;
  auto_config.spillover_enabled = true;
  auto_config.spillover_usage_threshold_percent = 50;
  // Every folder reports 10 of 100 free, so 90 % is used, well past the threshold of 50.
  state_->services->volume_space = [](const fs::path&) { return std::optional<VolumeSpace>(VolumeSpace{10, 100}); };

  storage_pool_auto_evict_after_checkpoint(*state_, auto_config);
  // With v6 kept as the newest, five versions can move. An automatic batch takes three, so v1 to
  // v3 go now and v4 and v5 are left for the next.
  EXPECT_EQ(version(stored(), "v3").storage_pool_id, std::optional<std::string>("pool_a")) << "three moved";
  EXPECT_FALSE(version(stored(), "v4").storage_pool_id);
  clock_->step(std::chrono::seconds(30));
  storage_pool_auto_evict_after_checkpoint(*state_, auto_config);
  EXPECT_FALSE(version(stored(), "v4").storage_pool_id) << "30 s later nothing starts";
  // 30 and 15 make exactly 45 seconds since the first batch, so the wait is over at 45 and not
  // just after it.
  clock_->step(std::chrono::seconds(15));
  storage_pool_auto_evict_after_checkpoint(*state_, auto_config);
  EXPECT_EQ(version(stored(), "v5").storage_pool_id, std::optional<std::string>("pool_a"));
  std::lock_guard lock(events_->mutex);
  // Three calls give two events: the one made after 30 seconds reports nothing.
  ASSERT_EQ(events_->events.size(), 2u);
  EXPECT_EQ(events_->events[0].first, "storage-pool:eviction-finished");
  // The 11 bytes are "one", "two" and "three": 3 + 3 + 5.
  EXPECT_EQ(events_->events[0].second,
            R"({"trigger":"auto","targetPoolId":"pool_a","maxVersionsRequested":3,"versionsMoved":3,"bytesMoved":11,"skipped":0})");
}

TEST_F(StoragePoolEviction, TwoBatchesAtOnceMoveEachVersionOnceAndKeepItsCopies) {
  std::vector<LocalHistoryVersion> versions;
  for (int i = 1; i <= 6; ++i) {
    const std::string content = "content of version " + std::to_string(i);
    versions.push_back(hashed(full_version("v" + std::to_string(i), i * 1000, content), content));
  }
  save(doc_of(versions));
  std::vector<std::thread> batches;
  // The slots start as failures, so one that its thread never filled would fail the ok() check.
  // The vector keeps its size while the threads write, each to its own slot.
  std::vector<IoResult<StoragePoolEvictionResult>> results(2, failure(IoError::from_kind(IoErrorKind::other)));
  // The index is captured by value because the loop changes it while the threads run.
  for (size_t i = 0; i < results.size(); ++i) batches.emplace_back([&, i] { results[i] = evict(10); });
  for (auto& batch : batches) batch.join();
  uint32_t moved = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result.ok());
    // A version taken by the other batch must not show up as skipped in this one.
    EXPECT_EQ(result->skipped, 0u);
    moved += result->versions_moved;
  }
  // v6 stays, so five moves are shared out in whatever split the threads reach, such as 5 and 0. A
  // version moved twice would raise the sum.
  EXPECT_EQ(moved, 5u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(read_back("v" + std::to_string(i)), "content of version " + std::to_string(i));
}

}  // namespace
}  // namespace kelvo::history
