// Delta commits of a WebDAV drive's files against a real Apache mod_dav server on
// loopback: what lands on the server (read from the server's own folder), the file ids
// kept locally, the chunks a later commit reuses, and the refusals that record nothing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/malloc_reuse.h"
#include "base/random_uuid.h"
#include "base/unique_fd.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_manifest.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/apache_server.h"
#include "support/thread_refusal.h"
#include "webdav/delta/delta_documents.h"
#include "webdav/delta/delta_file_rebuild.h"
#include "webdav/delta/remote_chunks.h"
#include "webdav/delta/webdav_target.h"
#include "webdav/delta/delta_drive_commit.h"
#include "webdav/delta/delta_file_ids.h"
#include "webdav/delta/delta_test_support.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::ApacheServer;
using kelvo::testing::activity_metas;
using kelvo::testing::delta_everything;
using kelvo::testing::seeded_bytes;
using kelvo::testing::slurp;

// The address space this process has mapped now, in bytes.
uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  // The first field of statm is the total virtual size in pages, the same measure that RLIMIT_AS
  // caps. With pages of 4096 bytes, 50,000 pages come to 204,800,000 bytes. If the file cannot be
  // read the result is 0.
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// One server serves the whole suite, so its folder fills up from test to test and each test works
// in a remote folder of its own. The local state is new for each test: file ids and the activity
// log start empty, which is what lets tests count log entries from zero.
class DeltaDriveApacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The raw pointer takes over ownership from start() and is deleted in TearDownTestSuite. A
    // failed start leaves it null and keeps the reason, and SetUp then fails each test with that
    // message instead of letting it use a null server.
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    state_.root = data_.path();
    drive_ = kelvo::testing::webdav_drive(server_->dav_url(), ApacheServer::kUser);
  }

  IoResult<bool> commit(const fs::path& local, const std::string& remote, const std::string& mode = "auto",
                        std::optional<std::string> etag = std::nullopt) {
    // Gives an error, or a bool on success. The tests mostly unwrap it with value_or(false), so an
    // error and a false both fail the assertion. The request only points at drive_, which outlives
    // the call.
    DeltaDriveCommitRequest r;
    r.drive = &drive_;
    r.local_path = local;
    r.remote_path = remote;
    r.password = ApacheServer::kPassword;
    r.policy = delta_everything(mode);
    r.expected_etag = std::move(etag);
    return delta_drive_commit(state_, r);
  }

  fs::path local_file(const std::string& name, const std::string& bytes) {
    const fs::path p = work_.path() / name;
    kelvo::testing::put(p, bytes);
    return p;
  }

  // Gives an empty string both when the id map cannot be loaded and when it has no entry. The
  // lookup uses `remote` as written, so callers pass the plain form without outer slashes.
  std::string file_id_of(const std::string& remote) {
    auto ids = load_delta_file_ids(state_);
    if (!ids.ok()) return "";
    auto it = ids->find(delta_file_id_key(drive_.id, remote));
    return it == ids->end() ? "" : it->second;
  }

  // Checks read the server's folder straight from disk, so what they see does not depend on the
  // WebDAV client whose work they judge.
  fs::path on_server(const std::string& rel) const { return server_->dav_folder() / rel; }

  // The manifest the file's head names on the server.
  history::LocalDeltaManifest head_manifest(const std::string& file_id) {
    // Follows two steps: the head document gives a manifest id, and that id with the file id gives
    // the path of the manifest. The function returns a value, so it cannot use fatal assertions;
    // on failure it records the error and returns an empty manifest, which the caller's own
    // comparisons then reject.
    auto head = json_deserialize_single_root(slurp(on_server(delta_head_path(file_id))));
    EXPECT_TRUE(head.ok());
    const std::string manifest_id = head.ok() ? delta_head_manifest_id(*head).value_or("") : "";
    auto manifest = history::parse_cloud_manifest_bytes(slurp(on_server(delta_manifest_path(file_id, manifest_id))));
    EXPECT_TRUE(manifest.ok()) << (manifest.ok() ? "" : manifest.error().message);
    return manifest.ok() ? *manifest : history::LocalDeltaManifest{};
  }

  std::optional<std::string> rebuilt(const history::LocalDeltaManifest& m) {
    // An object that is not there is reported as nullopt and not as empty bytes, so a lost chunk
    // cannot pass for an empty one.
    return kelvo::testing::rebuilt_from_objects(m, [&](const std::string& rel) -> std::optional<std::string> {
      if (!fs::exists(on_server(rel))) return std::nullopt;
      return slurp(on_server(rel));
    });
  }

  // The ETag the server gives `path` once its file is dated `age_s` seconds back: a
  // strong one at once (Apache marks an ETag weak only in the second the file changed).
  static std::string settled_etag(const std::string& path, int age_s) {
    const fs::path file = server_->dav_folder() / path;
    const auto then = std::chrono::system_clock::now() - std::chrono::seconds(age_s);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
    // Leaves the access time alone and splits the nanoseconds into seconds and a rest:
    // 1,700,000,000,250,000,000 becomes 1,700,000,000 s and 250,000,000 ns.
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto head = webdav_head(server_->dav_url(), "/", path, ApacheServer::kUser, ApacheServer::kPassword);
    // The prefix W/ marks a weak ETag. HTTP compares ETags strongly for If-Match, and a weak one
    // never matches there, so a test that got one would see a conflict for the wrong reason.
    EXPECT_TRUE(head.ok() && head->etag && !head->etag->starts_with("W/")) << path;
    return head.ok() ? head->etag.value_or("") : "";
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  kelvo::testing::TempFolder data_;
  kelvo::testing::TempFolder work_;
  AppState state_;
  Drive drive_;
};

TEST_F(DeltaDriveApacheTest, CommittingTwiceKeepsTheFileIdAndReusesEveryChunk) {
  // Each seed in these tests is used for one content only, so that no test stores the same pieces
  // as another on the shared server.
  server_->make_remote_folder("twice");
  std::string bytes = seeded_bytes(9u << 20, 11);
  const fs::path local = local_file("a.bin", bytes);

  // The outer slashes are on purpose: the id is looked up below under "twice/a.bin", and the later
  // commits use that form and must find the same file.
  ASSERT_TRUE(commit(local, "/twice/a.bin/").value_or(false));
  const std::string id = file_id_of("twice/a.bin");
  ASSERT_TRUE(is_uuid_v4(id)) << id;
  const history::LocalDeltaManifest first = head_manifest(id);
  EXPECT_EQ(first.file_id, id);
  EXPECT_EQ(first.meta.original_name_hint, "a.bin");
  EXPECT_EQ(first.chunking_mode, history::ChunkingMode::fastcdc_v2);
  EXPECT_EQ(rebuilt(first), bytes);
  // What lies at the file's own remote path is a small JSON pointer, not the content. It has to
  // agree with the manifest on id, size, time and name.
  auto pointer = json_deserialize_single_root(slurp(on_server("twice/a.bin")));
  ASSERT_TRUE(pointer.ok());
  EXPECT_TRUE(delta_pointer_matches(*pointer, {id, first.manifest_id, bytes.size(), first.mtime, "a.bin"}));
  // No temporary copy of the head may stay behind next to it.
  EXPECT_FALSE(fs::exists(on_server(delta_head_path(id) + ".tmp")));

  ASSERT_TRUE(commit(local, "twice/a.bin").value_or(false));
  EXPECT_EQ(file_id_of("twice/a.bin"), id);

  // 64 KiB changed in the middle: only the pieces around it are new.
  bytes.replace(bytes.size() / 2, 65536, seeded_bytes(65536, 99));
  kelvo::testing::put(local, bytes);
  ASSERT_TRUE(commit(local, "twice/a.bin").value_or(false));
  const history::LocalDeltaManifest third = head_manifest(id);
  EXPECT_NE(third.manifest_id, first.manifest_id);
  EXPECT_EQ(rebuilt(third), bytes);

  const auto commits = activity_metas(state_.root, "delta.drive.commit");
  ASSERT_EQ(commits.size(), 3u);
  // The metas come oldest first. The first commit finds nothing to reuse and sends everything. The
  // second sends nothing and ends at the same manifest id. The third may send up to 3 pieces,
  // since a change can reach across a cut and move it, and 40 percent of 9 MiB leaves about 3.6
  // MiB for them.
  EXPECT_EQ(commits[0]["chunksUploaded"], commits[0]["chunksTotal"]);
  EXPECT_EQ(commits[0]["ratioPct"], 100);
  EXPECT_EQ(commits[1]["chunksUploaded"], 0);
  EXPECT_EQ(commits[1]["bytesUploadedApprox"], 0);
  EXPECT_EQ(commits[1]["ratioPct"], 0);
  EXPECT_EQ(commits[1]["manifestId"], first.manifest_id);
  EXPECT_LE(commits[2]["chunksUploaded"].get<uint64_t>(), 3u);
  EXPECT_LE(commits[2]["ratioPct"].get<uint64_t>(), 40u);
  const auto choices = activity_metas(state_.root, "delta.chunking_mode.auto_selected");
  ASSERT_EQ(choices.size(), 3u);
  // Neither automatic choice needed a trial cut: the first had nothing stored to compare with, and
  // the second found that the cut of the previous manifest already left 0 new bytes.
  EXPECT_EQ(choices[0]["cdcEvalSkipped"], "nothing_stored");
  EXPECT_EQ(choices[1]["cdcEvalSkipped"], "history_cut");
  EXPECT_EQ(choices[1]["cdcNewBytes"], 0);
  EXPECT_EQ(choices[1]["scope"], "remote");
  EXPECT_TRUE(activity_metas(state_.root, "delta.drive.verify_failed").empty());
}

TEST_F(DeltaDriveApacheTest, EveryModeStoresContentTheObjectsRebuild) {
  struct Case {
    const char* mode;
    history::ChunkingMode cut;
    bool reports_choice;
  };
  // `cut` is the mode the manifest must name, which is not always the one asked for: "fastcdc_v1"
  // is stored as fastcdc_v2. "AUTO" in capitals shows that the mode's case does not matter, and it
  // is the one case that logs a choice.
  const Case cases[] = {
      {"fixed_4m", history::ChunkingMode::fixed_4m, false},
      {"fastcdc_v1", history::ChunkingMode::fastcdc_v2, false},
      {"AUTO", history::ChunkingMode::fastcdc_v2, true},
  };
  server_->make_remote_folder("modes");
  uint64_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // New content for each case, so none can lean on pieces an earlier one stored. The size is no
    // multiple of 4 MiB: 6,303,801 bytes cut at fixed 4 MiB leave a last piece of 2,109,497 bytes.
    const std::string bytes = seeded_bytes((6u << 20) + 12345, ++seed);
    const std::string remote = std::string("modes/") + c.mode + ".bin";
    const size_t choices_before = activity_metas(state_.root, "delta.chunking_mode.auto_selected").size();
    ASSERT_TRUE(commit(local_file(std::string(c.mode) + ".bin", bytes), remote, c.mode).value_or(false));
    const history::LocalDeltaManifest m = head_manifest(file_id_of(remote));
    EXPECT_EQ(m.chunking_mode, c.cut);
    EXPECT_EQ(m.size, bytes.size());
    EXPECT_EQ(rebuilt(m), bytes);
    // The log grows over the cases, so the count is compared with the one taken just before this
    // commit.
    EXPECT_EQ(activity_metas(state_.root, "delta.chunking_mode.auto_selected").size(),
              choices_before + (c.reports_choice ? 1 : 0));
  }
}

TEST_F(DeltaDriveApacheTest, AFileIsRebuiltFromItsPointerAndNothingTamperedWithPasses) {
  server_->make_remote_folder("rebuild");
  const std::string bytes = seeded_bytes((5u << 20) + 777, 41);
  ASSERT_TRUE(commit(local_file("poster.psd", bytes), "rebuild/poster.psd", "fixed_4m").value_or(false));
  const std::string pointer = slurp(on_server("rebuild/poster.psd"));
  const history::LocalDeltaManifest m = head_manifest(file_id_of("rebuild/poster.psd"));
  // The cases below damage m.chunks[1]. At a fixed 4 MiB the file gives that second piece,
  // 1,049,353 bytes long.
  ASSERT_GE(m.chunks.size(), 2u);
  auto target = webdav_target_for_drive(drive_, ApacheServer::kPassword);
  ASSERT_TRUE(target.ok());
  // Returns the error code, empty on success, together with the bytes written. The output file is
  // truncated on each call, so the bytes of an earlier rebuild cannot be mistaken for this one's.
  const auto rebuild = [&](const std::string& pointer_text) {
    const fs::path out = work_.path() / "rebuilt";
    kelvo::UniqueFd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    IoStatus made = rebuild_delta_file(*target, pointer_text, fd.get());
    return std::make_pair(made.ok() ? std::string() : io_error_code(made.error()), slurp(out));
  };
  {
    auto [code, rebuilt_bytes] = rebuild(pointer);
    EXPECT_EQ(code, "");
    EXPECT_EQ(rebuilt_bytes, bytes);
  }

  const fs::path second_chunk = on_server(*history::chunk_object_path(kRemoteObjectsDir, m.chunks[1].hash));
  const std::string kept = slurp(second_chunk);
  std::string other = kept;
  // XOR with a value other than zero always changes the byte, and the length stays the same, so a
  // check of the size alone would not notice.
  other[other.size() / 2] ^= 0x5a;
  auto resized = nlohmann::json::parse(pointer);
  // Still a well-formed pointer, but its size disagrees with the manifest. That is why it fails as
  // a verification error, while the two malformed pointers are refused as invalid.
  resized["size"] = m.size + 1;
  auto misnamed = nlohmann::json::parse(pointer);
  misnamed["fileId"] = "not-a-uuid";
  struct Case {
    std::string what;
    std::function<void()> spoil;
    std::string pointer;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a chunk's bytes replaced, same length", [&] { kelvo::testing::put(second_chunk, other); }, pointer,
       "delta_remote_verify_failed"},
      {"a chunk cut short", [&] { kelvo::testing::put(second_chunk, kept.substr(1)); }, pointer,
       "delta_remote_verify_failed"},
      {"a chunk gone", [&] { fs::remove(second_chunk); }, pointer, "delta_remote_verify_failed"},
      {"a pointer of another size", [] {}, resized.dump(), "delta_remote_verify_failed"},
      {"a pointer whose file id is no UUID", [] {}, misnamed.dump(), "delta_pointer_invalid"},
      {"not a pointer", [] {}, "{\"kind\": \"something else\"}", "delta_pointer_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_EQ(rebuild(c.pointer).first, c.code);
    // Puts the chunk back, also after it was removed, so that each case meets only its own damage.
    kelvo::testing::put(second_chunk, kept);
  }
  // A last rebuild from the untouched pointer shows that the refusals came from the damage and
  // that nothing of it is left.
  EXPECT_EQ(rebuild(pointer).second, bytes);
}

// A second commit finds the chunks of the file's previous manifest by their size: one
// the server lost, or holds at another length, is sent again and read back; one whose
// bytes changed at the same length is not read here, and the rebuild refuses it.
TEST_F(DeltaDriveApacheTest, APriorChunkGoneOrOfAnotherLengthIsSentAgainAndTheRebuildChecksTheRest) {
  auto target = webdav_target_for_drive(drive_, ApacheServer::kPassword);
  ASSERT_TRUE(target.ok());
  struct Case {
    std::string what;
    std::function<std::string(const std::string&)> spoil;  // the object's bytes after, from before; none: removed
    bool sent_again;
    std::string rebuild_code;  // of the pointer the second commit left
  };
  // An empty function stands for removal, since no returned bytes could express a missing object.
  // The last case keeps the length, so the second commit counts the chunk as present and the
  // damage shows only in the rebuild.
  const std::vector<Case> cases = {
      {"untouched", [](const std::string& kept) { return kept; }, false, ""},
      {"gone", nullptr, true, ""},
      {"cut short", [](const std::string& kept) { return kept.substr(0, kept.size() - 1); }, true, ""},
      {"one byte longer", [](const std::string& kept) { return kept + "x"; }, true, ""},
      {"other bytes, same length",
       [](const std::string& kept) {
         std::string other = kept;
         other[other.size() / 2] ^= 0x5a;
         return other;
       },
       false, "delta_remote_verify_failed"},
  };
  server_->make_remote_folder("prior");
  // The seed also names the file, so the cases run on 61.bin to 65.bin with separate contents and
  // file ids.
  uint64_t seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = seeded_bytes((6u << 20) + 99, ++seed);
    const std::string remote = "prior/" + std::to_string(seed) + ".bin";
    const fs::path local = local_file(std::to_string(seed) + ".bin", bytes);
    ASSERT_TRUE(commit(local, remote, "fixed_4m").value_or(false));
    const history::LocalDeltaManifest m = head_manifest(file_id_of(remote));
    // 6,291,555 bytes cut at 4 MiB give pieces of 4,194,304 and 2,097,251 bytes. The expected
    // counts below rest on there being exactly two.
    ASSERT_EQ(m.chunks.size(), 2u);
    const std::string object = *history::chunk_object_path(kRemoteObjectsDir, m.chunks[1].hash);
    const fs::path second = on_server(object);
    const std::string kept = slurp(second);
    // Compared inside ASSERT_TRUE, so that a failure does not print megabytes of binary data.
    ASSERT_TRUE(kept == bytes.substr(4u << 20));
    if (c.spoil) {
      server_->put_remote_file(object, c.spoil(kept));
    } else {
      fs::remove(second);
    }

    ASSERT_TRUE(commit(local, remote, "fixed_4m").value_or(false));
    const nlohmann::json meta = activity_metas(state_.root, "delta.drive.commit").back();
    EXPECT_EQ(meta["chunksUploaded"], c.sent_again ? 1 : 0);
    EXPECT_EQ(meta["bytesUploadedApprox"], c.sent_again ? kept.size() : 0u);
    // Confirmed and uploaded chunks add up to the two pieces: 2 and 0 when both are found at their
    // length, 1 and 1 when the spoiled one is sent again.
    EXPECT_EQ(meta["chunksConfirmed"], c.sent_again ? 1 : 2);
    if (c.sent_again) {
      EXPECT_TRUE(slurp(second) == kept) << "the object is not the piece again";
    }

    const fs::path out = work_.path() / "rebuilt";
    kelvo::UniqueFd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    IoStatus made = rebuild_delta_file(*target, slurp(on_server(remote)), fd.get());
    EXPECT_EQ(made.ok() ? std::string() : io_error_code(made.error()), c.rebuild_code);
    if (c.rebuild_code.empty()) {
      EXPECT_TRUE(slurp(out) == bytes) << "the rebuilt file is not the file";
    }
  }
  // No commit failed a check: each mended what it could find.
  EXPECT_TRUE(activity_metas(state_.root, "delta.drive.verify_failed").empty());
}

TEST_F(DeltaDriveApacheTest, AStaleETagRefusesThePointerAndRecordsNoCommit) {
  server_->put_remote_file("stale/a.bin", "the file as the server holds it");
  // The two versions are dated 20 and 10 seconds back and also differ in length. Apache builds its
  // ETag from such file data by default, so the two tags are sure to differ.
  const std::string etag = settled_etag("stale/a.bin", 20);
  server_->put_remote_file("stale/a.bin", "changed by someone else meanwhile!");
  const std::string changed = settled_etag("stale/a.bin", 10);
  ASSERT_NE(etag, changed);

  auto result = commit(local_file("a.bin", seeded_bytes(3u << 20, 5)), "stale/a.bin", "auto", etag);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(io_error_code(result.error()), "conflict");
  EXPECT_EQ(slurp(on_server("stale/a.bin")), "changed by someone else meanwhile!");
  const std::string id = file_id_of("stale/a.bin");
  // The pointer is written last: the refusal comes after manifest and head are already on the
  // server, and the file id is already kept locally.
  const history::LocalDeltaManifest m = head_manifest(id);  // manifest and head stay
  EXPECT_EQ(m.file_id, id);
  EXPECT_TRUE(activity_metas(state_.root, "delta.drive.commit").empty());

  // With the ETag the server holds now, the same commit goes through.
  EXPECT_TRUE(commit(work_.path() / "a.bin", "stale/a.bin", "auto", changed).value_or(false));
}

// A file twice the size of the address space it is committed in: every cut streams
// through a bounded window.
TEST_F(DeltaDriveApacheTest, AGibibyteFileCommitsInAHalfGibibyteAddressSpace) {
  server_->make_remote_folder("big");
  const fs::path local = work_.path() / "big.bin";
  kelvo::testing::write_seeded_file(local, 1ull << 30, 7);
  ::fflush(nullptr);
  // The limit is set in a child because it holds for a whole process, and a lowered hard limit
  // cannot be raised again without privilege. The child leaves through _exit, which runs no
  // destructors, so it does not remove the folders or stop the server the parent still uses. Its
  // exit codes tell the cases apart: 3 for a limit not set, 1 for a commit error, 2 for a commit
  // that returned false.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The allocator as the programs set it at their start: every thread allocates from
    // one arena (left alone, glibc reserves 64 MiB of address space for each worker
    // thread's own arena).
    (void)kelvo::keep_freed_memory_for_reuse();
    kelvo::keep_little_until_long_work();
    rlimit limit{512ull << 20, 512ull << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    auto result = commit(local, "big/big.bin", "fastcdc_v1");
    if (!result.ok()) {
      std::fprintf(stderr, "commit failed: %s\n", result.error().message.c_str());
      ::_exit(1);
    }
    ::_exit(*result ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal, such as an abort when memory runs out, has no exit code, so that is
  // ruled out before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Nothing in the child's memory reaches the parent. The file id and the manifest are found here
  // because the commit wrote them to disk.
  const history::LocalDeltaManifest m = head_manifest(file_id_of("big/big.bin"));
  EXPECT_EQ(m.size, 1ull << 30);
  EXPECT_EQ(m.chunking_mode, history::ChunkingMode::fastcdc_v2);
  // 1 GiB divided by 256 is 4 MiB, so more than 256 chunks means an average piece below 4 MiB.
  EXPECT_GT(m.chunks.size(), 256u);
}


// With no thread to be had (the kernel refuses every new one, as a thread or
// address-space limit does), the pieces are hashed and the chunks sent on the
// committing thread: the second commit of a changed file still lands whole, in a
// little more address space than its two windows take.
TEST_F(DeltaDriveApacheTest, ACommitWithNoThreadToBeHadStillLands) {
  server_->make_remote_folder("alone");
  std::string bytes = seeded_bytes((40u << 20) + 123, 71);
  const fs::path local = local_file("alone.bin", bytes);
  // This first commit runs with threads and without a limit. It only puts in place the manifest
  // and chunks that the second one can reuse.
  ASSERT_TRUE(commit(local, "alone/alone.bin", "fastcdc_v1").value_or(false));
  // Replaces the 5 MiB from offset 20 MiB with as many new bytes. About 20 MiB before and 15 MiB
  // after stay as they were, which gives the second commit both chunks to send and chunks to
  // confirm.
  bytes.replace(20u << 20, 5u << 20, seeded_bytes(5u << 20, 72));
  kelvo::testing::put(local, bytes);
  const int exit_code = kelvo::testing::exit_code_without_threads("the commit", [&] {
    // The limit counts everything already mapped, the test program and its libraries included, so
    // it is set relative to that: the commit gets 128 MiB on top, whatever the process has used so
    // far.
    const uint64_t room = mapped_bytes() + (128ull << 20);
    rlimit limit{room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    auto result = commit(local, "alone/alone.bin", "fastcdc_v1");
    if (!result.ok()) {
      std::fprintf(stderr, "commit failed: %s\n", result.error().message.c_str());
      return 1;
    }
    // The returned number arrives as exit_code: 4 means the limit was not set, 1 an error from the
    // commit, 5 a commit that returned false.
    return *result ? 0 : 5;
  });
  ASSERT_EQ(exit_code, 0);
  const history::LocalDeltaManifest m = head_manifest(file_id_of("alone/alone.bin"));
  EXPECT_EQ(m.size, bytes.size());
  EXPECT_GT(m.chunks.size(), 4u);
  EXPECT_TRUE(rebuilt(m) == bytes) << "the server's objects do not make the changed file";
  const nlohmann::json meta = activity_metas(state_.root, "delta.drive.commit").back();
  // A rebuild that succeeds would not reveal a commit that sent the whole file again; this count
  // does.
  EXPECT_GT(meta["chunksConfirmed"], 0) << "the unchanged chunks were sent again";
}

}  // namespace
}  // namespace kelvo::webdav
