// Storing delta versions and rebuilding them: into memory, a file and a range.
#include "history/chunks/delta_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>
#include <string>

#include "base/atomic_file.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_materialise.h"
#include "history/chunks/fastcdc_chunker.h"
#include "history/chunks/fixed_chunker.h"
#include "base/sha256.h"
#include "support/chunk_content.h"
#include "support/process_io.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace fs = std::filesystem;
namespace {

// Goes with the root folder to the writer, to resolve_chunk_path and to the rebuild calls alike.
// They must all get the same value, or a reader would look for a chunk where the writer did not
// put it.
constexpr const char* kWriterDir = "History/local/d/f/chunks";

// GoogleTest builds a new fixture object for each test, so each one starts with its own tmp_ and
// cannot find chunks that another test stored. That matters because many tests assert exact counts
// of written and repaired chunks.
class DeltaWriterTest : public ::testing::Test {
 protected:
  fs::path manifest(const std::string& version) const { return tmp_.path() / "local/d/f" / (version + ".manifest.json"); }
  // Targets for different versions differ only in their manifest path. File id, time, name and
  // chunk folder stay the same, which is what lets a second version find and reuse the chunks of
  // the first.
  DeltaWriteTarget target(const std::string& version) const {
    return {tmp_.path(), kWriterDir, manifest(version), "file-1", 1700000000, "report.psd"};
  }
  // The chunk need not exist yet: the link test asks for the path before anything is stored. The
  // result is dereferenced without a check, so pass a hash that resolves, such as one from a
  // manifest or from sha256_hex.
  fs::path chunk_path(const std::string& hash) const { return *resolve_chunk_path(tmp_.path(), kWriterDir, hash); }
  // A failed read becomes the text "<unreadable>", which equals none of the expected contents, so
  // the comparison fails with a visible value instead of ending the test on a missing one. The cap
  // is 1 << 30 bytes, which is 1 GiB.
  std::string slurp_file(const fs::path& p) const { return read_file_capped_at(p, 1ull << 30).value_or("<unreadable>"); }
  // Every file under the pool: none may be a temporary one.
  size_t count_temp_files() const {
    size_t n = 0;
    // Adds 1 for each entry whose path contains ".tmp.". The whole path is searched, not just the
    // last name, so the temporary folder's own path must not contain that text or every entry
    // would count.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) n += e.path().string().find(".tmp.") != std::string::npos;
    return n;
  }
  testing::TempFolder tmp_;
};

TEST_F(DeltaWriterTest, RoundTripsThroughMemoryFileAndRange) {
  // Both modes store into the same folder, so each takes its own version name; otherwise the
  // second manifest would land on the path of the first.
  for (ChunkingMode mode : {ChunkingMode::fixed_4m, ChunkingMode::fastcdc_v1}) {
    const std::string version = mode == ChunkingMode::fixed_4m ? "fixed" : "cdc";
    // Three full pieces and 12345 bytes more, so that fixed cutting ends in a short fourth piece
    // and the rebuild cannot rely on equal sizes.
    const std::string content = testing::chunk_test_seeded_bytes(11, 3 * kFixedPieceBytes + 12345);
    auto written = write_local_delta_version(target(version), content, mode);
    ASSERT_TRUE(written.ok()) << written.error().message;
    const LocalDeltaManifest& m = written->manifest;
    EXPECT_EQ(m.size, content.size());
    EXPECT_EQ(m.chunking_mode, mode);
    EXPECT_EQ(m.meta.original_name_hint, "report.psd");
    EXPECT_EQ(m.mtime, 1700000000);

    // On an error value_or gives an empty string, which differs from the content, so a failed
    // rebuild shows up as a mismatch.
    EXPECT_EQ(materialize_manifest_in_memory(tmp_.path(), kWriterDir, m).value_or(""), content);
    const fs::path out = tmp_.path() / "out" / (version + ".psd");
    auto n = materialize_manifest_to_path(tmp_.path(), kWriterDir, manifest(version), out);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, content.size());
    EXPECT_EQ(slurp_file(out), content);
    // A range across a chunk boundary, and one that passes the end.
    const uint64_t at = m.chunks[0].size - 10;
    EXPECT_EQ(read_manifest_range(tmp_.path(), kWriterDir, manifest(version), at, 25).value_or(""),
              content.substr(at, 25));
    // Asks for 100 bytes where 3 are left: the range is cut to those 3 and is not an error.
    EXPECT_EQ(read_manifest_range(tmp_.path(), kWriterDir, manifest(version), content.size() - 3, 100).value_or(""),
              content.substr(content.size() - 3));
    // A start exactly at the end is a valid, empty range. The fallback is "?" and not "" here,
    // since an empty fallback would let an error pass as the expected result.
    EXPECT_EQ(read_manifest_range(tmp_.path(), kWriterDir, manifest(version), content.size(), 5).value_or("?"), "");
  }
  EXPECT_EQ(count_temp_files(), 0u);
}

TEST_F(DeltaWriterTest, StreamedFromAFileEqualsTheContent) {
  // 20 << 20 is 20 MiB, or 20971520 bytes. The content goes through a file so that the writer has
  // to read it from a source and is not handed one string.
  const std::string content = testing::chunk_test_seeded_bytes(12, 20 << 20);
  ASSERT_TRUE(write_file_atomic_at(tmp_.path() / "source.bin", content).ok());
  auto source = FileContentSource::open(tmp_.path() / "source.bin");
  ASSERT_TRUE(source.ok());
  auto written = write_local_delta_version(target("v1"), *source, ChunkingMode::fastcdc_v1);
  ASSERT_TRUE(written.ok()) << written.error().message;
  // fastcdc_split sees the whole content at once, while the writer reads it from the file. Equal
  // counts show that reading through a source adds or loses no cut; the rebuild below then checks
  // the bytes themselves.
  EXPECT_EQ(written->manifest.chunks.size(), fastcdc_split(content).size());
  EXPECT_EQ(materialize_manifest_in_memory(tmp_.path(), kWriterDir, written->manifest).value_or(""), content);
}

TEST_F(DeltaWriterTest, EmptyContentHasNoChunks) {
  // Zero bytes make a valid version: the write succeeds with an empty chunk list.
  auto written = write_local_delta_version(target("v0"), "", ChunkingMode::fixed_4m);
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written->manifest.chunks.empty());
  // The fallback "?" keeps a failed rebuild apart from a successful empty one.
  EXPECT_EQ(materialize_manifest_in_memory(tmp_.path(), kWriterDir, written->manifest).value_or("?"), "");
}

TEST_F(DeltaWriterTest, TwoEqualHalvesGiveOneChunkListedTwice) {
  const std::string half = testing::chunk_test_seeded_bytes(13, kFixedPieceBytes);
  // The cut falls exactly between the halves, so both pieces have the same bytes and therefore the
  // same hash, which names one stored chunk.
  auto written = write_local_delta_version(target("v1"), half + half, ChunkingMode::fixed_4m);
  ASSERT_TRUE(written.ok());
  ASSERT_EQ(written->manifest.chunks.size(), 2u);
  EXPECT_EQ(written->manifest.chunks[0], written->manifest.chunks[1]);
  // The counters tell what was stored, not what the manifest lists: two entries but one write, and
  // kFixedPieceBytes bytes instead of twice that.
  EXPECT_EQ(written->chunks_written, 1u);
  EXPECT_EQ(written->bytes_written, kFixedPieceBytes);
  // The file on disk must equal the serialised form of the returned manifest byte for byte, so a
  // caller may use the returned one without reading it back.
  EXPECT_EQ(slurp_file(manifest("v1")), write_local_delta_manifest_json(written->manifest));
}

TEST_F(DeltaWriterTest, ALaterVersionStoresOnlyItsNewPieces) {
  std::string content = testing::chunk_test_seeded_bytes(14, 4 * kFixedPieceBytes);
  ASSERT_TRUE(write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m).ok());
  // Flips one bit in the second piece. The length does not change and fixed cuts depend on
  // position alone, so pieces 0, 2 and 3 keep their hashes and exactly one chunk is new.
  content[kFixedPieceBytes + 5] ^= 1;
  auto second = write_local_delta_version(target("v2"), content, ChunkingMode::fixed_4m);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->chunks_written, 1u);
  EXPECT_EQ(materialize_manifest_in_memory(tmp_.path(), kWriterDir, second->manifest).value_or(""), content);
}

TEST_F(DeltaWriterTest, ADamagedChunkIsRepairedByTheNextWrite) {
  // One full piece and a second of 100 bytes. The damage below is also 100 bytes long, so the
  // chunk keeps its right size and only its content gives it away.
  const std::string content = testing::chunk_test_seeded_bytes(15, kFixedPieceBytes + 100);
  auto first = write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m);
  ASSERT_TRUE(first.ok());
  const std::string hash = first->manifest.chunks[1].hash;
  ASSERT_TRUE(write_file_atomic_at(chunk_path(hash), std::string(100, 'z')).ok());
  EXPECT_EQ(io_error_code(materialize_manifest_in_memory(tmp_.path(), kWriterDir, first->manifest).error()),
            "chunk_content_hash_mismatch");

  // The same content under a new version name needs no new chunk, yet the writer must notice that
  // the stored one no longer matches its name.
  auto second = write_local_delta_version(target("v2"), content, ChunkingMode::fixed_4m);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->chunks_repaired, 1u);
  // A repair is counted apart from a write, so chunks_written stays 0 although a chunk file was
  // put in place.
  EXPECT_EQ(second->chunks_written, 0u);
  EXPECT_EQ(slurp_file(chunk_path(hash)), content.substr(kFixedPieceBytes));
  // The first version is whole again without being rewritten, because its manifest names the same
  // chunk.
  EXPECT_EQ(materialize_manifest_in_memory(tmp_.path(), kWriterDir, first->manifest).value_or(""), content);
  EXPECT_EQ(count_temp_files(), 0u);
}

TEST_F(DeltaWriterTest, ALinkInAChunksPlaceIsReplacedAndItsTargetLeftAlone) {
  testing::TempFolder outside;
  const std::string content = "small content";
  // The content is shorter than one piece, so it becomes a single chunk whose hash is that of the
  // whole content. This gives the chunk's path before anything is written.
  const std::string hash = sha256_hex(content);
  ASSERT_TRUE(write_file_atomic_at(outside.path() / "precious", "keep me").ok());
  fs::create_directories(chunk_path(hash).parent_path());
  fs::create_symlink(outside.path() / "precious", chunk_path(hash));
  auto written = write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m);
  ASSERT_TRUE(written.ok()) << written.error().message;
  // The writer must replace the name and not write through it: following the link would leave the
  // link in place and overwrite the file outside, which the last check reads back.
  EXPECT_FALSE(fs::is_symlink(chunk_path(hash)));
  EXPECT_EQ(slurp_file(chunk_path(hash)), content);
  EXPECT_EQ(slurp_file(outside.path() / "precious"), "keep me");
}

TEST_F(DeltaWriterTest, RefusedInputsWriteNothing) {
  DeltaWriteTarget blank = target("v1");
  // Two spaces, not an empty string: an id made only of blanks has to be refused as well.
  blank.file_id = "  ";
  EXPECT_EQ(io_error_code(write_local_delta_version(blank, "abc", ChunkingMode::fixed_4m).error()), "invalid_data");
  DeltaWriteTarget long_id = target("v1");
  // One byte past kManifestIdCutBytes, the smallest length over that limit.
  long_id.file_id = std::string(kManifestIdCutBytes + 1, 'i');
  EXPECT_EQ(io_error_code(write_local_delta_version(long_id, "abc", ChunkingMode::fixed_4m).error()), "invalid_data");
  DeltaWriteTarget escaping = target("v1");
  // The two ".." steps cancel "local" and then "History", so the path comes down to "etc", outside
  // the History folder it starts in.
  escaping.chunk_dir_rel = "History/local/../../etc";
  EXPECT_EQ(io_error_code(write_local_delta_version(escaping, "abc", ChunkingMode::fixed_4m).error()), "invalid_path");
  // The manifests would go under "local", so its absence shows that the targets were refused
  // before a folder was made for them.
  EXPECT_FALSE(fs::exists(tmp_.path() / "local"));
}

TEST_F(DeltaWriterTest, AFailedChunkWriteLeavesNoManifestAndNoTemporaryFile) {
  const std::string content = testing::chunk_test_seeded_bytes(18, kFixedPieceBytes + 1);
  set_atomic_write_fault_for_testing(AtomicWriteFault::write_error);
  auto written = write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m);
  // The fault is switched off before the first check, because a failing ASSERT leaves the test at
  // once and would skip a reset placed after it.
  set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(fs::exists(manifest("v1")));
  EXPECT_EQ(count_temp_files(), 0u);
  // The next write stores the version whole.
  auto again = write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(materialize_manifest_in_memory(tmp_.path(), kWriterDir, again->manifest).value_or(""), content);
}

TEST_F(DeltaWriterTest, AWriteThatFailsRemovesTheChunksItCreatedAndKeepsTheOthers) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    // Each thread count gets its own folder; in a shared one the second round would find the
    // chunks of the first.
    testing::TempFolder pool;
    const auto target_in = [&](const std::string& version) {
      return DeltaWriteTarget{pool.path(), kWriterDir, pool.path() / "local/d/f" / (version + ".manifest.json"),
                              "file-1", 1700000000, "report.psd"};
    };
    // Lists the regular files that are not .json, which leaves out the manifests. Directory
    // iteration has no fixed order, so the list is sorted to make two snapshots comparable.
    const auto chunk_files = [&] {
      std::vector<fs::path> out;
      for (const auto& e : fs::recursive_directory_iterator(pool.path()))
        if (e.is_regular_file() && e.path().extension() != ".json") out.push_back(e.path());
      std::sort(out.begin(), out.end());
      return out;
    };
    std::string content = testing::chunk_test_seeded_bytes(19, 3 * kFixedPieceBytes);
    auto first = write_local_delta_version(target_in("v1"), content, ChunkingMode::fixed_4m);
    ASSERT_TRUE(first.ok()) << first.error().message;
    const std::vector<fs::path> before = chunk_files();
    ASSERT_EQ(before.size(), 3u);

    // Two new pieces, then a manifest that cannot be put in place (a folder in its way).
    content[5] ^= 1;
    // With byte 5 changed as well, pieces 0 and 2 are new and piece 1 is shared with the first
    // version. Cleaning up must remove the first two and spare the shared one.
    content[2 * kFixedPieceBytes + 5] ^= 1;
    // Makes a folder at the manifest's own path, not merely its parents. The chunks can be stored,
    // and the failure comes only when the manifest is to take its name.
    fs::create_directories(target_in("v2").manifest_path);
    MemoryContentSource source(content);
    auto failed = write_local_delta_version(target_in("v2"), source, ChunkingMode::fixed_4m, ChunkPipeline{threads});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(chunk_files(), before);
    // Equal file lists do not prove equal contents, so the first version, which uses all three
    // kept chunks, is also rebuilt.
    EXPECT_TRUE(materialize_manifest_in_memory(pool.path(), kWriterDir, first->manifest).ok());
  }
}

// The version's chunks get their names only once all their bytes are synced: a sync
// that fails, or a rename that fails after an earlier one, leaves the store as it was
// (a damaged chunk still damaged, no new name, no temporary, no manifest), and the
// next write stores the version, never replacing a good chunk that was there.
TEST_F(DeltaWriterTest, AFailureBetweenTheSyncAndTheManifestLeavesTheStoreAsItWas) {
  struct Case {
    DeltaWriteFault fault;
    unsigned threads;
  };
  // Each fault runs with one thread and with three, since the undoing has to work in both. The
  // rename fault strikes after one rename has succeeded, so a name that is already in place must
  // be taken back too.
  for (const Case& c : {Case{DeltaWriteFault::sync_error, 1}, Case{DeltaWriteFault::sync_error, 3},
                        Case{DeltaWriteFault::rename_error_after_first, 1},
                        Case{DeltaWriteFault::rename_error_after_first, 3}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.fault) << " threads " << c.threads);
    testing::TempFolder pool;
    const auto target_in = [&](const std::string& version) {
      return DeltaWriteTarget{pool.path(), kWriterDir, pool.path() / "local/d/f" / (version + ".manifest.json"),
                              "file-1", 1700000000, "report.psd"};
    };
    const auto chunk_at = [&](const std::string& hash) { return *resolve_chunk_path(pool.path(), kWriterDir, hash); };
    const auto stored_files = [&] {  // chunks and any temporary beside them
      std::vector<fs::path> out;
      for (const auto& e : fs::recursive_directory_iterator(pool.path()))
        if (e.is_regular_file() && e.path().extension() != ".json") out.push_back(e.path());
      std::sort(out.begin(), out.end());
      return out;
    };
    std::string content = testing::chunk_test_seeded_bytes(20, 4 * kFixedPieceBytes);
    auto first = write_local_delta_version(target_in("v1"), content, ChunkingMode::fixed_4m);
    ASSERT_TRUE(first.ok()) << first.error().message;
    const std::string damaged = first->manifest.chunks[1].hash;
    const std::string kept = first->manifest.chunks[2].hash;
    ASSERT_TRUE(write_file_atomic_at(chunk_at(damaged), std::string(100, 'z')).ok());
    struct stat kept_before {};
    // Remembers the inode of the good chunk. A rewrite with the same bytes would pass a content
    // check, but a file renamed over it would have another inode.
    ASSERT_EQ(::lstat(chunk_at(kept).c_str(), &kept_before), 0);
    const std::vector<fs::path> before = stored_files();

    // Pieces 0 and 3 new, piece 1 to repair, piece 2 stored.
    content[5] ^= 1;
    content[3 * kFixedPieceBytes + 5] ^= 1;
    set_delta_write_fault_for_testing(c.fault);
    MemoryContentSource failing(content);
    auto failed = write_local_delta_version(target_in("v2"), failing, ChunkingMode::fixed_4m, ChunkPipeline{c.threads});
    set_delta_write_fault_for_testing(DeltaWriteFault::none);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(stored_files(), before);
    // The list above holds only names, so it would not show a repair that was left in place. The
    // old damaged bytes must still be there.
    EXPECT_EQ(slurp_file(chunk_at(damaged)), std::string(100, 'z'));
    EXPECT_FALSE(fs::exists(target_in("v2").manifest_path));

    MemoryContentSource source(content);
    auto second = write_local_delta_version(target_in("v2"), source, ChunkingMode::fixed_4m, ChunkPipeline{c.threads});
    ASSERT_TRUE(second.ok()) << second.error().message;
    // Pieces 0 and 3 are written and piece 1 is repaired. Piece 2 appears in neither count, and
    // the inode check below confirms that it was left alone.
    EXPECT_EQ(second->chunks_written, 2u);
    EXPECT_EQ(second->chunks_repaired, 1u);
    EXPECT_EQ(materialize_manifest_in_memory(pool.path(), kWriterDir, second->manifest).value_or(""), content);
    EXPECT_TRUE(materialize_manifest_in_memory(pool.path(), kWriterDir, first->manifest).ok());
    struct stat kept_after {};
    ASSERT_EQ(::lstat(chunk_at(kept).c_str(), &kept_after), 0);
    EXPECT_EQ(kept_after.st_ino, kept_before.st_ino);
    for (const fs::path& f : stored_files()) EXPECT_EQ(f.string().find(".tmp."), std::string::npos) << f;
  }
}

TEST_F(DeltaWriterTest, ContentThatChangedUnderThePlanFails) {
  std::string content = testing::chunk_test_seeded_bytes(16, 1000);
  MemoryContentSource planned_from(content);
  auto plan = plan_chunks(planned_from, ChunkingMode::fixed_4m);
  ASSERT_TRUE(plan.ok());
  std::string changed = content;
  // Only the last of the 1000 bytes differs, so the length still fits the plan and the change
  // shows only once the whole piece has been read and hashed.
  changed[999] = static_cast<char>(changed[999] ^ 0x20);
  testing::ShortReadSource source(changed, 100);
  // The chunk's name comes from the plan and its bytes from the source. Without a check of one
  // against the other, wrong bytes would be stored under the planned hash.
  auto written = write_delta_plan(target("v1"), *plan, source);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(io_error_code(written.error()), "chunk_content_hash_mismatch");
  EXPECT_FALSE(fs::exists(manifest("v1")));
  EXPECT_FALSE(fs::exists(chunk_path(plan->pieces[0].hash)));
}

// A new version's chunks are written from the bytes read once from the source and
// hashed there: the temporaries are not read back (the old store read every written
// chunk again, twice the content in all). Sequential and on workers.
TEST_F(DeltaWriterTest, ANewVersionReadsItsSourceOnceAndNotItsWrittenChunks) {
  const std::string content = testing::chunk_test_seeded_bytes(21, 24 * 1048576 + 4321);
  const fs::path source_path = tmp_.path() / "source.bin";
  ASSERT_TRUE(write_file_atomic_at(source_path, content).ok());
  // The plan is made from memory, ahead of the counter, so planning adds nothing to the bytes
  // measured below.
  MemoryContentSource planned_from(content);
  auto plan = plan_chunks(planned_from, ChunkingMode::fastcdc_v2);
  ASSERT_TRUE(plan.ok());
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    const std::string version = "v" + std::to_string(threads);
    auto source = FileContentSource::open(source_path);
    ASSERT_TRUE(source.ok());
    const uint64_t before = testing::bytes_read_by_this_process();
    auto written = write_delta_plan(target(version), *plan, *source, ChunkPipeline{threads});
    // Taken before the rebuild, which reads the stored chunks and would be counted with the write.
    const uint64_t read = testing::bytes_read_by_this_process() - before;
    ASSERT_TRUE(written.ok()) << io_error_code(written.error());
    // The content has 25170145 bytes, so the limit is 31462681. One pass with some small reads
    // fits under it, while a second pass would reach 50340290.
    EXPECT_LT(read, content.size() + content.size() / 4);
    EXPECT_EQ(materialize_manifest_in_memory(tmp_.path(), kWriterDir, written->manifest).value_or(""), content);
    fs::remove_all(tmp_.path() / kWriterDir);  // the next round writes every chunk anew
  }
}

// A new version written by its mode is cut, hashed and written in one read of its
// source: each new piece is written out from the bytes it was hashed from while the
// plan holds them (the old store read each new piece a second time to write it).
TEST_F(DeltaWriterTest, AFirstVersionIsCutHashedAndWrittenInOneReadOfItsSource) {
  const std::string content = testing::chunk_test_seeded_bytes(22, 24 * 1048576 + 4321);
  const fs::path source_path = tmp_.path() / "source.bin";
  ASSERT_TRUE(write_file_atomic_at(source_path, content).ok());
  for (const ChunkingMode mode : {ChunkingMode::fastcdc_v2, ChunkingMode::fixed_4m}) {
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << " threads " << threads);
      const std::string version = "v" + std::to_string(threads);
      auto source = FileContentSource::open(source_path);
      ASSERT_TRUE(source.ok());
      const uint64_t before = testing::bytes_read_by_this_process();
      // No plan is passed in, unlike in the test before, so cutting and hashing also fall within
      // the measured span and must share the one read with the writing.
      auto written = write_local_delta_version(target(version), *source, mode, ChunkPipeline{threads});
      const uint64_t read = testing::bytes_read_by_this_process() - before;
      ASSERT_TRUE(written.ok()) << io_error_code(written.error());
      // Holds only if no listed chunk was already stored and no two pieces are equal; either would
      // make the count of writes smaller than the list.
      EXPECT_EQ(written->chunks_written, written->manifest.chunks.size());
      EXPECT_LT(read, content.size() + content.size() / 4) << read;
      EXPECT_EQ(materialize_manifest_in_memory(tmp_.path(), kWriterDir, written->manifest).value_or(""), content);
      EXPECT_EQ(count_temp_files(), 0u);
      fs::remove_all(tmp_.path() / "local");  // the next round writes every chunk anew
    }
  }
}

// A stored chunk that a later version reuses is compared byte for byte with the piece
// it stands for, so one changed in place (its size and name as they were: a size
// check would pass it) is found and replaced, on workers and inline; the stored
// chunks are read once and the source once.
TEST_F(DeltaWriterTest, AHeldChunkChangedInPlaceIsFoundAndMendedByTheNextVersion) {
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    testing::TempFolder pool;
    const auto target_in = [&](const std::string& version) {
      return DeltaWriteTarget{pool.path(), kWriterDir, pool.path() / "local/d/f" / (version + ".manifest.json"),
                              "file-1", 1700000000, "report.psd"};
    };
    std::string content = testing::chunk_test_seeded_bytes(23, 16 * 1048576 + 99);
    const fs::path source_path = pool.path() / "source.bin";
    ASSERT_TRUE(write_file_atomic_at(source_path, content).ok());
    auto first_source = FileContentSource::open(source_path);
    ASSERT_TRUE(first_source.ok());
    auto first = write_local_delta_version(target_in("v1"), *first_source, ChunkingMode::fastcdc_v2,
                                           ChunkPipeline{threads});
    ASSERT_TRUE(first.ok()) << io_error_code(first.error());
    ASSERT_GT(first->manifest.chunks.size(), 4u);
    const ChunkEntry held = first->manifest.chunks[2];
    const fs::path held_path = *resolve_chunk_path(pool.path(), kWriterDir, held.hash);
    {
      // Opened without O_TRUNC and written with pwrite, so one byte in the middle changes while
      // the size and the name stay as they were.
      const int fd = ::open(held_path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const char flipped = 0x5a;
      ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(held.size / 2)), 1);
      ::close(fd);
    }
    ASSERT_EQ(fs::file_size(held_path), held.size);
    // Proves that the damage took effect: had the byte been 0x5a already, nothing would have
    // changed and the rest of the test would show nothing.
    ASSERT_FALSE(materialize_manifest_in_memory(pool.path(), kWriterDir, first->manifest).ok());

    // The flipped byte lies 10 from the end, after the earlier cuts, so the earlier pieces keep
    // their hashes, the damaged chunk 2 among them.
    content[content.size() - 10] ^= 1;  // only the last piece is new
    ASSERT_TRUE(write_file_atomic_at(source_path, content).ok());
    auto source = FileContentSource::open(source_path);
    ASSERT_TRUE(source.ok());
    const uint64_t before = testing::bytes_read_by_this_process();
    auto second = write_local_delta_version(target_in("v2"), *source, ChunkingMode::fastcdc_v2, ChunkPipeline{threads});
    const uint64_t read = testing::bytes_read_by_this_process() - before;
    ASSERT_TRUE(second.ok()) << io_error_code(second.error());
    EXPECT_EQ(second->chunks_repaired, 1u);
    EXPECT_EQ(second->chunks_written, 1u);
    // Allows one pass over the source and one over the stored chunks, with a quarter of the
    // content to spare. For 16777315 bytes the limit is 37748958; a third pass would come to
    // 50331945.
    EXPECT_LT(read, 2 * content.size() + content.size() / 4) << read;
    EXPECT_EQ(materialize_manifest_in_memory(pool.path(), kWriterDir, second->manifest).value_or(""), content);
    // The first version lists the same damaged chunk, so mending it for the second version makes
    // the first one rebuild again.
    EXPECT_TRUE(materialize_manifest_in_memory(pool.path(), kWriterDir, first->manifest).ok());
    for (const auto& e : fs::recursive_directory_iterator(pool.path()))
      EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST_F(DeltaWriterTest, RebuildFailuresLeaveTheDestinationUntouched) {
  const std::string content = testing::chunk_test_seeded_bytes(17, kFixedPieceBytes + 1);
  auto written = write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m);
  ASSERT_TRUE(written.ok());
  const fs::path out = tmp_.path() / "out.bin";
  ASSERT_TRUE(write_file_atomic_at(out, "old").ok());
  // Removes the second chunk and leaves the first, so the rebuild has good data to begin with and
  // fails only later.
  fs::remove(chunk_path(written->manifest.chunks[1].hash));
  auto n = materialize_manifest_to_path(tmp_.path(), kWriterDir, manifest("v1"), out);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(io_error_code(n.error()), "path_not_found");
  // The destination may be replaced only when the whole version has been rebuilt; opening it for
  // writing at the start would already have lost "old".
  EXPECT_EQ(slurp_file(out), "old");
  EXPECT_EQ(count_temp_files(), 0u);
}

// Rebuilt on worker threads or on the calling one, a large version comes out the same,
// and a damaged chunk in its middle fails with the same code, leaving no destination
// and no temporary file.
TEST_F(DeltaWriterTest, ADamagedChunkInTheMiddleFailsTheSameOnWorkersAndInline) {
  const std::string content = testing::chunk_test_seeded_bytes(21, 6 * kFixedPieceBytes + 777);
  auto written = write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m);
  ASSERT_TRUE(written.ok()) << written.error().message;
  // Six full pieces and one of 777 bytes, so index 3 is the middle one, with three chunks on
  // either side.
  ASSERT_EQ(written->manifest.chunks.size(), 7u);
  for (unsigned threads : {1u, 4u}) {
    const fs::path out = tmp_.path() / "out" / ("whole-" + std::to_string(threads) + ".bin");
    auto n =
        materialize_manifest_to_path(tmp_.path(), kWriterDir, manifest("v1"), out, nullptr, ChunkPipeline{threads});
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(slurp_file(out), content) << threads;
  }
  const fs::path damaged = chunk_path(written->manifest.chunks[3].hash);
  std::string bytes = slurp_file(damaged);
  // Flips one bit and keeps the length, so the failure must come from the hash and not from the
  // size.
  bytes[bytes.size() / 2] ^= 1;
  fs::remove(damaged);
  ASSERT_TRUE(write_file_atomic_at(damaged, bytes).ok());
  for (unsigned threads : {1u, 4u}) {
    // The names differ from those of the good rebuilds above, whose files still exist and would
    // make the check for a missing destination fail.
    const fs::path out = tmp_.path() / "out" / ("damaged-" + std::to_string(threads) + ".bin");
    auto n =
        materialize_manifest_to_path(tmp_.path(), kWriterDir, manifest("v1"), out, nullptr, ChunkPipeline{threads});
    ASSERT_FALSE(n.ok()) << threads;
    EXPECT_EQ(io_error_code(n.error()), "chunk_content_hash_mismatch") << threads;
    EXPECT_FALSE(fs::exists(out)) << threads;
  }
  EXPECT_EQ(count_temp_files(), 0u);
}

TEST(ManifestRange, PlansPiecesOfTheRange) {
  LocalDeltaManifest m;
  m.file_id = "f";
  m.chunks = {{sha256_hex("a"), 12}, {sha256_hex("b"), 8}};
  m.size = 20;
  // The id is computed from the file id, size, time and chunks, so it has to be set after them.
  m.manifest_id = local_delta_manifest_id(m.file_id, m.size, m.mtime, m.chunks);
  using P = ManifestRangePiece;
  // Chunk 0 covers bytes 0 to 11 and chunk 1 bytes 12 to 19. Five bytes from 10 are 2 from chunk 0
  // at its offset 10, then 3 from chunk 1 at its offset 0. A piece lists the chunk index, the
  // position in the content, the offset inside the chunk and the length.
  EXPECT_EQ(plan_manifest_range(m, 10, 5).value(), (std::vector<P>{{0, 10, 10, 2}, {1, 12, 0, 3}}));
  // The 1000 bytes asked for are cut to the 20 there are, giving both chunks whole.
  EXPECT_EQ(plan_manifest_range(m, 0, 1000).value(), (std::vector<P>{{0, 0, 0, 12}, {1, 12, 0, 8}}));
  EXPECT_EQ(plan_manifest_range(m, 2, 3).value(), (std::vector<P>{{0, 2, 2, 3}}));
  // A range that starts at the end, or has no length, succeeds with no pieces.
  EXPECT_TRUE(plan_manifest_range(m, 20, 5).value().empty());
  EXPECT_TRUE(plan_manifest_range(m, 0, 0).value().empty());
}

}  // namespace
}  // namespace kelvo::history
