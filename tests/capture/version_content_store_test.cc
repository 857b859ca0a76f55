// Storing a new version's content: every stored version comes back byte for byte,
// whichever road (full snapshot or delta) and pool (history root, secondary pool,
// cloud staging) it took; the delta chain limit; a failed store is reported.
#include "capture/version_content_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "activity/activity_log.h"
#include "capture/delta_capture.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/content_source.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/versions/version_paths.h"
#include "previews/version_thumb_queue.h"
#include "settings/app_preferences.h"
#include "support/process_io.h"
#include "support/recording_archive_hooks.h"
#include "support/storage_pool_setup.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/thread_refusal.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using history::LocalHistoryVersion;

constexpr uint64_t kStoreTestMiB = 1048576;

std::optional<std::string> store_test_opt(const kit::OptionalBox<std::string>& box) {
  return box ? std::optional<std::string>(*box) : std::nullopt;
}

// Content of a little over 1 MiB (the smallest delta threshold), distinct per seed.
std::string store_test_content(int seed, size_t bytes = kStoreTestMiB + 4096) {
  std::string s(bytes, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class VersionContentStoreTest : public ::testing::Test {
 protected:
  VersionContentStoreTest() : state_(make_app_state(data_.path())) {}

  // The delta policy: every_n 0 tries every version as a delta, 1 none.
  void set_delta_policy(uint32_t every_n, uint64_t min_bytes = kStoreTestMiB, const std::string& mode = "fixed_4m") {
    ASSERT_TRUE(app_preferences_update(data_.path(), [&](AppPreferences& p) {
                  p.delta.min_file_bytes = min_bytes;
                  p.delta.full_snapshot_every_n_versions = every_n;
                  p.delta.chunking_mode = mode;
                  return true;
                }).ok());
  }

  // Every version tried as a delta, cut by the automatic choice.
  void use_automatic_deltas() { set_delta_policy(0, kStoreTestMiB, "auto"); }

  // Stores `source` as version `id` and sets `read` to the bytes this process read doing so.
  IoResult<LocalHistoryVersion> store_counting_reads(const std::string& file, const std::string& id, uint64_t ts,
                                                     const fs::path& source, uint64_t& read) const {
    const uint64_t before = testing::bytes_read_by_this_process();
    auto stored = capture::record_local_version_from_file(*state_, request(file, id, ts), source);
    read = testing::bytes_read_by_this_process() - before;
    return stored;
  }

  void use_secondary_pool() {
    pools_ = testing::save_one_secondary_pool(data_.path(), pool_.path(), "pool_b");
    pools_.spillover_enabled = true;
    pools_.spillover_usage_threshold_percent = 90;
    const fs::path history = history_root(data_.path());
    state_->services->volume_space = [history](const fs::path& p) -> std::optional<VolumeSpace> {
      if (p == history) return VolumeSpace{0, 100};  // the history volume is full
      return std::nullopt;                           // the pool is unmeasured: it qualifies
    };
  }

  capture::StoreVersionRequest request(const std::string& file, const std::string& id, uint64_t ts) const {
    capture::StoreVersionRequest r;
    r.drive_id = "drive_1";
    r.file_name = file;
    r.version_id = id;
    r.now_ms = ts;
    r.reason = "saved";
    r.pools = pools_;
    return r;
  }

  std::string materialise(const LocalHistoryVersion& v) const {
    auto bytes = history::materialize_version_in_memory(
        data_.path(), pools_, history::VersionContentRef{v.snapshot_rel, store_test_opt(v.storage_pool_id)});
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    return bytes.ok() ? *bytes : std::string("<unavailable>");
  }

  std::vector<LocalHistoryVersion> stored_versions(const std::string& file) const {
    auto doc = history::local_history_load(data_.path(), "drive_1", file);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? doc->versions : history::LocalHistoryVersions{};
  }

  testing::TempFolder data_;
  testing::TempFolder pool_;
  std::shared_ptr<AppState> state_;
  history::HistoryStoragePoolsConfig pools_;
};

IoResult<LocalHistoryVersion> store_by(bool from_file, const AppState& state, const capture::StoreVersionRequest& r,
                                       const std::string& content, const fs::path& scratch) {
  if (!from_file) return capture::record_local_version_from_bytes(state, r, content);
  testing::put(scratch, content);
  return capture::record_local_version_from_file(state, r, scratch);
}

TEST_F(VersionContentStoreTest, EveryRoadAndPoolMaterialisesByteForByte) {
  struct Case {
    bool delta;
    bool secondary;
    bool from_file;
  };
  const Case cases[] = {{false, false, false}, {false, false, true}, {true, false, false}, {true, false, true},
                        {false, true, false},  {false, true, true},  {true, true, false},  {true, true, true}};
  int seed = 0;
  for (const Case& c : cases) {
    const std::string file = std::string(c.delta ? "delta" : "full") + (c.secondary ? "_pool" : "_root") +
                             (c.from_file ? "_file" : "_bytes") + ".psd";
    SCOPED_TRACE(file);
    if (c.secondary) use_secondary_pool();
    set_delta_policy(c.delta ? 64 : 1);
    // Two versions each, the second sharing most of the first's bytes.
    std::string first = store_test_content(++seed, 3 * kStoreTestMiB);
    std::string second = first;
    second.replace(kStoreTestMiB, 100, std::string(100, 'x'));
    for (const auto& [id, content] : {std::pair{std::string("v1"), first}, std::pair{std::string("v2"), second}}) {
      auto stored = store_by(c.from_file, *state_, request(file, id, 1000 + seed * 10 + (id == "v2")), content,
                             data_.path() / "src" / file);
      ASSERT_TRUE(stored.ok()) << stored.error().message;
      EXPECT_EQ(stored->commit_kind, c.delta ? "delta" : "snapshot");
      EXPECT_EQ(stored->snapshot_rel.ends_with(".manifest.json"), c.delta);
      EXPECT_EQ(store_test_opt(stored->storage_pool_id), c.secondary ? std::optional<std::string>("pool_b") : std::nullopt);
      EXPECT_EQ(stored->content_hash, sha256_hex(content));
      EXPECT_EQ(stored->size_bytes, content.size());
      // The content lies in the chosen pool, never in the other.
      const fs::path root = c.secondary ? pool_.path() : history_root(data_.path());
      EXPECT_TRUE(fs::exists(*history::history_rel_to_abs(root, stored->snapshot_rel)));
      EXPECT_TRUE(materialise(*stored) == content);
    }
    const auto versions = stored_versions(file);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].id, "v2");  // newest first
    EXPECT_EQ(versions[0].parent_ids, std::vector<std::string>{"v1"});
    EXPECT_TRUE(materialise(versions[1]) == first);
    EXPECT_TRUE(materialise(versions[0]) == second);
  }
}

TEST_F(VersionContentStoreTest, AFileOverTheAnalysisHeadIsStoredWhole) {
  // Longer than the head the analysis reads and than one copy block: the stored
  // content is still the whole file, on either road.
  const std::string content = store_test_content(21, capture::kAnalysisHeadBytes + 3 * kStoreTestMiB + 7);
  testing::put(data_.path() / "src" / "big.psd", content);
  for (uint32_t every_n : {1u, 64u}) {
    set_delta_policy(every_n);
    const std::string file = "big_" + std::to_string(every_n) + ".psd";
    auto stored =
        capture::record_local_version_from_file(*state_, request(file, "v1", 5), data_.path() / "src" / "big.psd");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->commit_kind, every_n == 1 ? "snapshot" : "delta");
    EXPECT_EQ(stored->size_bytes, content.size());
    EXPECT_EQ(stored->content_hash, sha256_hex(content));
    EXPECT_TRUE(materialise(*stored) == content);
  }
}

// The file a capture read is handed to its thumbnail job with the stamp the capture
// hashed it at (the same before and after the read), so the job can draw from it
// without reading it again; stored from bytes, there is no file to hand on.
TEST_F(VersionContentStoreTest, AFileCapturedHandsItsThumbnailJobTheStampItsHashHoldsFor) {
  struct Jobs final : previews::VersionThumbQueue {
    void enqueue(previews::VersionThumbJob job, previews::ThumbQueuePriority) override { jobs.push_back(job); }
    std::vector<previews::VersionThumbJob> jobs;
  };
  auto queue = std::make_shared<Jobs>();
  state_->services->provide<previews::VersionThumbQueue>(queue);
  const std::string content = store_test_content(31);
  const fs::path src = data_.path() / "src" / "notes.txt";
  testing::put(src, content);
  auto stored = capture::record_local_version_from_file(*state_, request("notes.txt", "v1", 5), src);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  ASSERT_TRUE(capture::record_local_version_from_bytes(*state_, request("other.txt", "v1", 6), content).ok());
  ASSERT_EQ(queue->jobs.size(), 2u);
  const previews::VersionThumbJob& job = queue->jobs[0];
  EXPECT_EQ(job.source_path, src);
  ASSERT_TRUE(job.source_proof.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(*job.source_proof,
            (previews::VersionThumbSourceProof{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                                               int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                               int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                                               sha256_hex(content)}));
  EXPECT_EQ(stored->content_hash, sha256_hex(content));
  EXPECT_EQ(queue->jobs[1].source_proof, std::nullopt);
}

TEST_F(VersionContentStoreTest, EveryThirdVersionIsAFullSnapshot) {
  set_delta_policy(3);
  std::vector<std::string> contents;
  std::vector<std::string> kinds;
  for (int i = 0; i < 6; ++i) {
    contents.push_back(store_test_content(i));
    auto stored = capture::record_local_version_from_bytes(
        *state_, request("chain.psd", "v" + std::to_string(i), 100 + i), contents.back());
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    kinds.push_back(*stored->commit_kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"delta", "delta", "snapshot", "delta", "delta", "snapshot"}));
  const auto versions = stored_versions("chain.psd");
  ASSERT_EQ(versions.size(), 6u);
  for (size_t i = 0; i < versions.size(); ++i) EXPECT_TRUE(materialise(versions[i]) == contents[5 - i]) << i;
}

TEST_F(VersionContentStoreTest, CloudPrimaryStorageStagesEitherRoad) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = true;
                p.cloud_history.cloud_primary_storage = true;
                return true;
              }).ok());
  ASSERT_TRUE(capture::cloud_primary_storage_enabled(data_.path()));
  for (uint32_t every_n : {1u, 64u}) {
    set_delta_policy(every_n);
    const std::string file = "staged_" + std::to_string(every_n) + ".psd";
    const std::string content = store_test_content(static_cast<int>(every_n));
    auto stored = capture::record_local_version_from_bytes(*state_, request(file, "v1", 5), content);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->commit_kind, every_n == 1 ? "snapshot" : "delta");
    EXPECT_TRUE(stored->snapshot_rel.starts_with("Metadata/cloud_upload_staging/")) << stored->snapshot_rel;
    EXPECT_EQ(store_test_opt(stored->cloud_upload_state), std::optional<std::string>("pending"));
    EXPECT_FALSE(stored->storage_pool_id);
    EXPECT_TRUE(materialise(*stored) == content);
  }
}

TEST_F(VersionContentStoreTest, ANewFileIsReadOnceToBeHashedAndStoredAsASnapshot) {
  set_delta_policy(1);
  const std::string content = store_test_content(9, 32 * kStoreTestMiB);
  const fs::path source = data_.path() / "src" / "render.bin";
  testing::put(source, content);
  uint64_t read = 0;
  auto stored = store_counting_reads("render.bin", "v1", 7, source, read);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->commit_kind, "snapshot");
  EXPECT_EQ(stored->content_hash, sha256_hex(content));
  EXPECT_TRUE(materialise(*stored) == content);
  // One read of the file (and its head of at most 8 MiB for the analysis), not a second
  // one for the hash.
  EXPECT_LT(read, content.size() + content.size() / 2) << read;
}

// A file stored as a delta, as a big file is by default (the automatic cut), is read
// once: its first version cut, hashed, named and written from one read; a re-save
// reads the file once and each chunk it keeps once, compared with the piece it stands
// for. A kept chunk changed in place (its size unchanged) is still mended. The old
// store read the file three times for a first version, and three times (the cut, the
// hash, every kept chunk hashed) for a re-save.
TEST_F(VersionContentStoreTest, ADeltaVersionIsReadOnceAndAKeptChunkChangedInPlaceIsMended) {
  use_automatic_deltas();
  std::string content = store_test_content(12, 32 * kStoreTestMiB);
  const fs::path source = data_.path() / "src" / "render.bin";
  testing::put(source, content);
  uint64_t read = 0;
  auto first = store_counting_reads("render.bin", "v1", 7, source, read);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->commit_kind, "delta");
  EXPECT_EQ(first->content_hash, sha256_hex(content));
  // The file once (and its head of at most 8 MiB for the analysis).
  EXPECT_LT(read, content.size() + content.size() / 2) << read;
  EXPECT_TRUE(materialise(*first) == content);

  // The chunk of the first piece, changed in place.
  const fs::path chunks = history_root(data_.path()) /
                          fs::path(history::local_chunk_dir_rel_for_file("drive_1", "render.bin")).lexically_relative("History");
  fs::path kept;
  for (const auto& e : fs::recursive_directory_iterator(chunks)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = testing::slurp(e.path());
    if (content.compare(0, bytes.size(), bytes) == 0) kept = e.path();
  }
  ASSERT_FALSE(kept.empty());
  const uint64_t kept_size = fs::file_size(kept);
  {
    const int fd = ::open(kept.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char flipped = static_cast<char>(content[kept_size / 2] ^ 0x10);
    ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(kept_size / 2)), 1);
    ::close(fd);
  }
  ASSERT_EQ(fs::file_size(kept), kept_size);

  // Saved again unchanged: every piece is kept.
  auto second = store_counting_reads("render.bin", "v2", 8, source, read);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->commit_kind, "delta");
  EXPECT_EQ(second->content_hash, sha256_hex(content));
  // The file once, each kept chunk once, the changed one and its piece again, the head.
  EXPECT_LT(read, 2 * content.size() + content.size() / 2) << read;
  EXPECT_TRUE(materialise(*second) == content);
  EXPECT_EQ(testing::slurp(kept), content.substr(0, kept_size));
}

// A text file's analysis reads a long head of it (64 MiB, here the whole file): on the
// delta road that head is the copy the content's digest kept of the bytes it hashed, so
// the file is read once, not once for the store and again for the analysis.
TEST_F(VersionContentStoreTest, ATextFilesAnalysisHeadComesFromTheStoresOwnRead) {
  use_automatic_deltas();
  std::string content;
  for (int i = 0; content.size() < 24 * kStoreTestMiB; ++i) content += "line " + std::to_string(i) + " of the notes\n";
  const fs::path source = data_.path() / "src" / "notes.txt";
  testing::put(source, content);
  uint64_t read = 0;
  auto stored = store_counting_reads("notes.txt", "v1", 7, source, read);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->commit_kind, "delta");
  EXPECT_EQ(stored->content_hash, sha256_hex(content));
  EXPECT_LT(read, content.size() + content.size() / 4) << read;
  EXPECT_TRUE(materialise(*stored) == content);

  // Saved again with a line added: the text change is found against the prior content
  // (read beside the store) in the head the digest kept.
  const std::string changed = "a new first line\n" + content;
  testing::put(source, changed);
  auto again = capture::record_local_version_from_file(*state_, request("notes.txt", "v2", 8), source);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->content_hash, sha256_hex(changed));
  ASSERT_TRUE(again->semantic_operations.has_value());
  bool text_change = false;
  for (const auto& op : *again->semantic_operations) text_change |= op.value("opType", "") == "text_change";
  EXPECT_TRUE(text_change);
  EXPECT_TRUE(materialise(*again) == changed);
}

// Where no thread can be made (a thread or address-space limit), a save is still
// recorded, on either road: the hashing and cutting meant for worker threads run on the
// saving thread.
TEST_F(VersionContentStoreTest, WithNoThreadToBeHadASaveIsStillRecordedOnEitherRoad) {
  use_automatic_deltas();
  const std::string content = store_test_content(21, 24 * kStoreTestMiB);
  const fs::path source = data_.path() / "src" / "render.bin";
  testing::put(source, content);
  const int exit_code = testing::exit_code_without_threads("the save", [&] {
    auto delta = capture::record_local_version_from_file(*state_, request("render.bin", "v1", 7), source);
    if (!delta.ok() || delta->commit_kind != "delta" || delta->content_hash != sha256_hex(content)) return 4;
    set_delta_policy(1);  // no delta: the snapshot road
    auto whole = capture::record_local_version_from_file(*state_, request("notes.bin", "v2", 8), source);
    if (!whole.ok() || whole->commit_kind != "snapshot" || whole->content_hash != sha256_hex(content)) return 5;
    return 0;
  });
  ASSERT_EQ(exit_code, 0);
  const std::vector<LocalHistoryVersion> delta = stored_versions("render.bin");
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_TRUE(materialise(delta[0]) == content);
  const std::vector<LocalHistoryVersion> whole = stored_versions("notes.bin");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_TRUE(materialise(whole[0]) == content);
}

TEST_F(VersionContentStoreTest, TheCapturesHashIsRecordedForEitherRoad) {
  // The capture computes the hash once; the store records it and does not hash again.
  const std::string given(64, 'a');
  for (uint32_t every_n : {1u, 64u}) {
    set_delta_policy(every_n);
    auto r = request("hash_" + std::to_string(every_n) + ".psd", "v1", 5);
    r.content_hash = given;
    auto stored = capture::record_local_version_from_bytes(*state_, r, store_test_content(3));
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->content_hash, given);
  }
}

TEST_F(VersionContentStoreTest, AFileHashIsReusedOnlyForTheFileItWasReadFrom) {
  // The capture hashes the file, then the store opens it again: a file replaced or
  // rewritten meanwhile must not be recorded under the earlier content's hash, or a
  // later save of that earlier content would be dropped as a duplicate of it.
  enum class Change { none, replaced, rewritten_in_place };
  const struct {
    Change change;
    uint32_t every_n;
  } cases[] = {{Change::none, 1},     {Change::none, 64},
               {Change::replaced, 1}, {Change::replaced, 64},
               {Change::rewritten_in_place, 1}, {Change::rewritten_in_place, 64}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "change " << static_cast<int>(c.change) << " every_n " << c.every_n);
    set_delta_policy(c.every_n);
    const fs::path src = data_.path() / "src" / ("stamp_" + std::to_string(++n) + ".psd");
    const std::string first = store_test_content(40 + n);
    const std::string second = store_test_content(80 + n);
    testing::put(src, first);
    auto hashed = history::FileContentSource::open(src);
    ASSERT_TRUE(hashed.ok());
    auto stamp = hashed->stamp();
    ASSERT_TRUE(stamp.ok());
    const std::string given(64, 'a');  // stands for the first content's hash

    std::string stored_content = first;
    if (c.change == Change::replaced) {
      testing::put(fs::path(src.string() + ".tmp"), second);
      fs::rename(fs::path(src.string() + ".tmp"), src);
      stored_content = second;
    } else if (c.change == Change::rewritten_in_place) {
      {
        std::ofstream out(src, std::ios::binary | std::ios::in | std::ios::out);
        out.write(second.data(), static_cast<std::streamsize>(second.size()));
      }
      const struct timespec later[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stamp->mtime_ns / 1000000000 + 7), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), later, 0), 0);
      stored_content = second;
    }

    auto r = request(src.filename().string(), "v1", 5);
    r.content_hash = given;
    r.content_hash_stamp = *stamp;
    auto stored = capture::record_local_version_from_file(*state_, r, src);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->content_hash, c.change == Change::none ? given : sha256_hex(stored_content));
    EXPECT_TRUE(materialise(*stored) == stored_content);
  }
}

TEST_F(VersionContentStoreTest, AHashReadBesideIsTakenOnlyForTheFileItWasReadFrom) {
  // Another read of the file (an upload hashing what it sends) hands its hash over once
  // the store has read the file: taken for exactly the file it names by stamp, hashed
  // here otherwise; a read that came to nothing, or is not over when the store is
  // (a slow upload), leaves the hash to the store, which does not wait for it.
  enum class Beside { same_file, other_stamp, nothing, late };
  const struct {
    Beside beside;
    uint32_t every_n;
  } cases[] = {{Beside::same_file, 1},   {Beside::same_file, 64}, {Beside::other_stamp, 1},
               {Beside::other_stamp, 64}, {Beside::nothing, 1},   {Beside::nothing, 64},
               {Beside::late, 1},         {Beside::late, 64}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "beside " << static_cast<int>(c.beside) << " every_n " << c.every_n);
    set_delta_policy(c.every_n);
    const fs::path src = data_.path() / "src" / ("beside_" + std::to_string(++n) + ".psd");
    const std::string content = store_test_content(120 + n);
    testing::put(src, content);
    auto opened = history::FileContentSource::open(src);
    ASSERT_TRUE(opened.ok());
    auto stamp = opened->stamp();
    ASSERT_TRUE(stamp.ok());
    const std::string given(64, 'b');  // stands for the other read's hash of the content

    std::promise<std::optional<capture::HashedRead>> read;
    auto r = request(src.filename().string(), "v1", 5);
    r.content_hash_beside = read.get_future().share();
    if (c.beside == Beside::same_file) {
      read.set_value(capture::HashedRead{given, *stamp});
    } else if (c.beside == Beside::other_stamp) {
      history::FileContentStamp other = *stamp;
      other.mtime_ns += 1;
      read.set_value(capture::HashedRead{given, other});
    } else if (c.beside == Beside::nothing) {
      read.set_value(std::nullopt);
    }
    auto stored = capture::record_local_version_from_file(*state_, r, src);
    if (c.beside == Beside::late) read.set_value(capture::HashedRead{given, *stamp});
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->content_hash, c.beside == Beside::same_file ? given : sha256_hex(content));
    EXPECT_TRUE(materialise(*stored) == content);
  }
}

TEST_F(VersionContentStoreTest, AFailedDeltaWriteFallsBackToASnapshotWithOneActivity) {
  set_delta_policy(64);
  // A file where the chunk folder must go: the delta write cannot store a chunk.
  testing::put(history_root(data_.path()) /
                   fs::path(history::local_history_dir_rel_path("drive_1", "blocked.psd")).lexically_relative("History") /
                   "chunks",
               "not a folder");
  const std::string content = store_test_content(9);
  auto stored = capture::record_local_version_from_bytes(*state_, request("blocked.psd", "v1", 5), content);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->commit_kind, "snapshot");
  EXPECT_TRUE(materialise(*stored) == content);
  auto items = activity_log_list(data_.path(), 100);
  ASSERT_TRUE(items.ok());
  int failures = 0;
  for (const ActivityItem& item : *items) {
    if (item.kind != "delta.local.write_failed") continue;
    ++failures;
    EXPECT_EQ(item.meta["versionId"], "v1");
    EXPECT_FALSE(item.meta["errorCode"].get<std::string>().empty());
  }
  EXPECT_EQ(failures, 1);
}

TEST_F(VersionContentStoreTest, AFailedStoreIsReturnedAndAddsNothing) {
  set_delta_policy(1);
  // A missing source file.
  auto missing = capture::record_local_version_from_file(*state_, request("gone.psd", "v1", 5),
                                                         data_.path() / "nowhere.psd");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(history::local_history_is_absent(
      history::local_history_load(data_.path(), "drive_1", "gone.psd").error()));
  // A source that is no regular file is refused, never read.
  fs::create_directories(data_.path() / "dir.psd");
  auto folder = capture::record_local_version_from_file(*state_, request("dir.psd", "v1", 5), data_.path() / "dir.psd");
  ASSERT_FALSE(folder.ok());
  // A snapshot folder that cannot be made: the document keeps its one version.
  ASSERT_TRUE(capture::record_local_version_from_bytes(*state_, request("keep.psd", "v1", 5), "first").ok());
  const fs::path snapshot = *history::history_rel_to_abs(
      history_root(data_.path()), history::version_snapshot_rel_path("drive_1", "keep.psd", "v2"));
  fs::create_directories(snapshot);  // a folder in the snapshot's place: the rename fails
  auto blocked = capture::record_local_version_from_bytes(*state_, request("keep.psd", "v2", 6), "second");
  ASSERT_FALSE(blocked.ok());
  const auto versions = stored_versions("keep.psd");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].id, "v1");
}

TEST_F(VersionContentStoreTest, TheStoredVersionIsIndexedAsPersisted) {
  auto archive = std::make_shared<testing::RecordingArchiveHooks>();
  state_->services->provide<history::TimelineArchiveHooks>(archive);
  set_delta_policy(64);
  ASSERT_TRUE(capture::record_local_version_from_bytes(*state_, request("idx.psd", "v1", 5), store_test_content(1)).ok());
  testing::put(data_.path() / "src" / "idx.psd", store_test_content(2));
  ASSERT_TRUE(
      capture::record_local_version_from_file(*state_, request("idx.psd", "v2", 6), data_.path() / "src" / "idx.psd")
          .ok());
  const auto versions = stored_versions("idx.psd");
  // One save each, and the archive told of the one new version of each.
  ASSERT_EQ(archive->synced.size(), 2u);
  ASSERT_TRUE(archive->changes[1].has_value());
  EXPECT_EQ(archive->changes[1]->written_version_ids, std::vector<std::string>{"v2"});
  EXPECT_TRUE(archive->changes[1]->removed_version_ids.empty());
  const auto& told = archive->synced[1];
  EXPECT_EQ(told.file_name, "idx.psd");
  ASSERT_EQ(told.versions.size(), 2u);
  EXPECT_TRUE(told.versions[0] == versions[0]);  // as the document holds it: its parent set
  EXPECT_EQ(told.versions[0].parent_ids, std::vector<std::string>{"v1"});
  EXPECT_TRUE(archive->indexed.empty());
}

TEST(VersionContentStoreHelpers, ReadFileHeadAndNewestOperations) {
  testing::TempFolder dir;
  testing::put(dir.path() / "f", "abcdef");
  EXPECT_EQ(*capture::read_file_head(dir.path() / "f", 4), "abcd");
  EXPECT_EQ(*capture::read_file_head(dir.path() / "f", 100), "abcdef");
  EXPECT_FALSE(capture::read_file_head(dir.path() / "missing", 4).ok());

  std::vector<LocalHistoryVersion> versions(3);
  versions[0].timestamp_ms = 5;
  versions[0].semantic_operations = history::SemanticOperations{nlohmann::json{{"op", "old"}}};
  versions[1].timestamp_ms = 9;
  versions[1].semantic_operations = history::SemanticOperations{nlohmann::json{{"op", "first_at_9"}}};
  versions[2].timestamp_ms = 9;
  versions[2].semantic_operations = history::SemanticOperations{nlohmann::json{{"op", "later_at_9"}}};
  auto newest = capture::newest_version_semantic_operations(versions);
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)[0]["op"], "later_at_9");  // equal times: the later entry
  versions[2].semantic_operations.reset();
  EXPECT_FALSE(capture::newest_version_semantic_operations(versions));
  EXPECT_FALSE(capture::newest_version_semantic_operations({}));
}

}  // namespace
}  // namespace kelvo
