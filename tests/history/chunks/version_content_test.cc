// A version's content from its stored reference: full snapshots and deltas, in a
// pool or staged, into a file, into memory and as leading bytes, checked against the
// version's content hash.
#include "history/chunks/version_content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_writer.h"
#include "base/sha256.h"
#include "history/chunks/fastcdc_chunker.h"
#include "history/chunks/fixed_chunker.h"
#include "support/chunk_content.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace fs = std::filesystem;
namespace {

// Every test gets its own temporary folder as the data root, with the primary pool in its History
// folder and one secondary pool, pool-b, in poolB. Tests store real files through store_delta or
// write_file_atomic_at, sometimes damage them on disk, then read them back by reference. The
// helpers read and code turn each outcome into a plain string, so failures and contents can be
// compared with a single EXPECT_EQ.
class VersionContentTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so tmp_ already has its path when the pool's folder
  // is derived from it.
  VersionContentTest() {
    pools_.secondary_pools.push_back({"pool-b", (tmp_.path() / "poolB").string(), std::nullopt, 0});
  }
  // References spell this folder as the prefix "History/", so a test that needs the file on disk
  // cuts that prefix off and appends the rest here.
  fs::path history() const { return tmp_.path() / "History"; }
  // Stores `content` as a delta of drive d, file f.psd in the pool's root `root`.
  std::string store_delta(const fs::path& root, const std::string& version, std::string_view content,
                          ChunkingMode mode = ChunkingMode::fixed_4m) {
    // The reference starts with "History/" whatever `root` is, so a version in poolB has the same
    // spelling as one in the primary pool. Only the pool id beside it tells them apart.
    const std::string rel = "History/local/d/f.psd/" + version + ".manifest.json";
    DeltaWriteTarget t{root, local_chunk_dir_rel("d", "f.psd"), root / "local/d/f.psd" / (version + ".manifest.json"),
                       "file-1", 1700000000, "f.psd"};
    // The check below is an EXPECT because ASSERT macros return without a value and would not
    // compile in a function returning a string. After a failed write the test therefore goes on
    // with a reference to a version that was not stored.
    auto w = write_local_delta_version(t, content, mode);
    EXPECT_TRUE(w.ok());
    return rel;
  }
  std::string read(const fs::path& p) const { return read_file_capped_at(p, 1ull << 30).value_or("<none>"); }
  std::string code(const IoStatus& s) const { return s.ok() ? "ok" : io_error_code(s.error()); }
  // The counterpart of the overload above for results that carry a value. The value is dropped, so
  // a test that cares about the content has to compare it separately.
  template <class T>
  std::string code(const IoResult<T>& r) const {
    return r.ok() ? "ok" : io_error_code(r.error());
  }
  testing::TempFolder tmp_;
  HistoryStoragePoolsConfig pools_;
};

TEST_F(VersionContentTest, DeltaIntoFileMemoryAndPrefix) {
  // One full piece plus 333 bytes makes two chunks, so reading back has to join them in order.
  const std::string content = testing::chunk_test_seeded_bytes(21, kFixedPieceBytes + 333);
  // The blanks around the reference are deliberate: they must be trimmed before the path is used.
  // `exact` below cuts one character off each end to get the bare spelling.
  const VersionContentRef ref{" " + store_delta(history(), "v1", content) + " ", std::nullopt};
  // The restore folder does not exist yet, so writing the version has to create it.
  const fs::path out = tmp_.path() / "restore" / "f.psd";
  auto n = materialize_version_to_file(tmp_.path(), pools_, ref, out);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, content.size());
  EXPECT_EQ(read(out), content);
  EXPECT_FALSE(fs::exists(tmp_.path() / "restore" / "f.tmp"));

  const VersionContentRef exact{ref.snapshot_rel.substr(1, ref.snapshot_rel.size() - 2), std::nullopt};
  EXPECT_EQ(materialize_version_in_memory(tmp_.path(), pools_, exact).value_or(""), content);
  auto prefix = read_local_version_content(tmp_.path(), pools_, ref, 10);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(prefix->value_or(""), content.substr(0, 10));
  // A limit of 2^40 bytes is far above the content's size; it must act as a mere upper bound and
  // return the whole content.
  auto all = read_local_version_content(tmp_.path(), pools_, ref, 1ull << 40);
  EXPECT_EQ(all.value_or(std::nullopt).value_or(""), content);
  // A limit of zero still succeeds, with an empty string. An error or an absent content would both
  // turn into nullopt here and fail the comparison.
  EXPECT_EQ(read_local_version_content(tmp_.path(), pools_, ref, 0).value_or(std::nullopt), std::string());
}

TEST_F(VersionContentTest, DeltaInASecondaryPool) {
  const std::string content = "pool content";
  const std::string rel = store_delta(tmp_.path() / "poolB", "v2", content);
  EXPECT_EQ(materialize_version_in_memory(tmp_.path(), pools_, {rel, "pool-b"}).value_or(""), content);
  // Without the pool id the same reference is looked up in the primary pool, where nothing was
  // stored. The secondary pools are not searched as a fallback.
  EXPECT_EQ(code(materialize_version_in_memory(tmp_.path(), pools_, {rel, std::nullopt})), "snapshot_file_missing");
}

TEST_F(VersionContentTest, FullSnapshotCopyAndPrefix) {
  ASSERT_TRUE(write_file_atomic_at(history() / "local/d/f.psd/v0.psd", "full snapshot bytes").ok());
  const VersionContentRef ref{"History/local/d/f.psd/v0.psd", std::nullopt};
  const fs::path out = tmp_.path() / "out.psd";
  // The destination already holds other bytes, so this also shows that a successful read replaces
  // an existing file.
  ASSERT_TRUE(write_file_atomic_at(out, "previous").ok());
  // "full snapshot bytes" is 19 bytes long; an error would give 0 and fail.
  EXPECT_EQ(materialize_version_to_file(tmp_.path(), pools_, ref, out).value_or(0), 19u);
  EXPECT_EQ(read(out), "full snapshot bytes");
  EXPECT_EQ(read_local_version_content(tmp_.path(), pools_, ref, 4).value_or(std::nullopt), std::string("full"));
  EXPECT_EQ(materialize_version_in_memory(tmp_.path(), pools_, ref).value_or(""), "full snapshot bytes");
}

TEST_F(VersionContentTest, ADamagedDeltaIsUnavailableNeverAnotherVersionsBytes) {
  // An older full snapshot of the same file lies beside the damaged delta.
  ASSERT_TRUE(write_file_atomic_at(history() / "local/d/f.psd/v0.psd", "another version").ok());
  const std::string content = testing::chunk_test_seeded_bytes(22, 5000);
  // The reference has no content hash, so the damage must be noticed from the manifest and its
  // chunks alone.
  const VersionContentRef ref{store_delta(history(), "v1", content), std::nullopt};
  const fs::path chunk_dir = history() / "local/d/f.psd/chunks";
  for (const auto& e : fs::recursive_directory_iterator(chunk_dir)) {
    if (e.is_regular_file()) {
      // The replacement is 5000 bytes, as long as the content itself, so the total length gives no
      // hint of the damage.
      ASSERT_TRUE(write_file_atomic_at(e.path(), std::string(5000, 'x')).ok());
    }
  }
  const fs::path out = tmp_.path() / "out.psd";
  ASSERT_TRUE(write_file_atomic_at(out, "previous").ok());
  EXPECT_EQ(code(materialize_version_to_file(tmp_.path(), pools_, ref, out)), "version_content_unavailable");
  EXPECT_EQ(read(out), "previous");
  EXPECT_EQ(code(materialize_version_in_memory(tmp_.path(), pools_, ref)), "version_content_unavailable");
  // Even a read of the first 100 bytes fails; bytes from a damaged chunk are not handed out as a
  // prefix.
  EXPECT_EQ(code(read_local_version_content(tmp_.path(), pools_, ref, 100)), "version_content_unavailable");
  // A damaged manifest likewise.
  ASSERT_TRUE(write_file_atomic_at(history() / "local/d/f.psd/v1.manifest.json", "{").ok());
  EXPECT_EQ(code(materialize_version_in_memory(tmp_.path(), pools_, ref)), "version_content_unavailable");
  // The failed write to out.psd must not leave a temporary file in the destination's folder; each
  // name containing ".tmp." adds one to the count.
  size_t temps = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path())) temps += e.path().string().find(".tmp.") != std::string::npos;
  EXPECT_EQ(temps, 0u);
}

TEST_F(VersionContentTest, ReferencesThatCannotBeUsed) {
  const fs::path out = tmp_.path() / "out.bin";
  EXPECT_EQ(code(materialize_version_to_file(tmp_.path(), pools_, {"  ", std::nullopt}, out)), "empty_snapshot_rel");
  // A blank reference is an error when writing to a file but a success without content here. An
  // error would give "?", so only a real nullopt passes.
  EXPECT_EQ(read_local_version_content(tmp_.path(), pools_, {" ", std::nullopt}, 10).value_or("?"), std::nullopt);
  EXPECT_EQ(code(materialize_version_to_file(tmp_.path(), pools_, {"History/local/d/f/none.manifest.json", std::nullopt}, out)),
            "snapshot_file_missing");
  // This manifest exists, so the refusal is not about a missing file: it lies one folder higher
  // than those store_delta writes, directly in local/d instead of in a file's own folder.
  ASSERT_TRUE(write_file_atomic_at(history() / "local/d/v.manifest.json", "{}").ok());
  EXPECT_EQ(code(materialize_version_to_file(tmp_.path(), pools_, {"History/local/d/v.manifest.json", std::nullopt}, out)),
            "bad_manifest_rel");
  // Two steps up from History/local leave the History folder, so the path must be refused before
  // it is opened. The staging reference below climbs out of its folder in the same way.
  EXPECT_EQ(code(materialize_version_to_file(tmp_.path(), pools_, {"History/local/../../etc/passwd", std::nullopt}, out)),
            "invalid_path");
  EXPECT_EQ(code(materialize_version_in_memory(tmp_.path(), pools_, {"Metadata/cloud_upload_staging/../x.manifest.json", std::nullopt})),
            "invalid_path");
  EXPECT_FALSE(fs::exists(out));
}

std::string upper_case(std::string text) {
  // The parameter is an unsigned char because std::toupper is undefined for negative values, which
  // a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return text;
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  // Directory iteration has no fixed order, hence the sort. The iterator throws if the folder does
  // not exist, so callers can only ask about folders that were created.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(VersionContentTest, ContentThatIsNotTheOneItsHashNamesIsRefusedBeforeItReachesTheDestination) {
  enum class Stored { full, delta };
  enum class Damage { none, same_length_other_bytes, two_chunks_swapped };
  enum class Hash { exact, spaced_upper_case, none };
  struct Case {
    std::string name;
    Stored stored;
    Damage damage;
    Hash hash;
    std::string code;  // "ok": the version's own content comes back
  };
  const std::vector<Case> cases = {
      {"a full snapshot replaced by other bytes of its length", Stored::full, Damage::same_length_other_bytes,
       Hash::exact, "version_content_corrupt"},
      {"a manifest with two chunks swapped and its id recomputed", Stored::delta, Damage::two_chunks_swapped,
       Hash::exact, "version_content_corrupt"},
      {"an intact full snapshot", Stored::full, Damage::none, Hash::exact, "ok"},
      {"an intact delta, its hash spaced and in upper case", Stored::delta, Damage::none, Hash::spaced_upper_case,
       "ok"},
      {"a full snapshot of a version without a hash", Stored::full, Damage::none, Hash::none, "ok"},
      {"a delta of a version without a hash", Stored::delta, Damage::none, Hash::none, "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a version name of its own, so damage done to one stored version does not reach
    // the next case's manifest or snapshot.
    const std::string version = "v" + std::to_string(++n);
    // Two fixed pieces of different lengths, so swapping them keeps the size.
    const std::string content = c.stored == Stored::delta
                                    ? testing::chunk_test_seeded_bytes(40 + n, kFixedPieceBytes + 333)
                                    : "full snapshot " + version + " of the version";
    VersionContentRef ref;
    if (c.stored == Stored::delta) {
      ref.snapshot_rel = store_delta(history(), version, content);
    } else {
      ref.snapshot_rel = "History/local/d/f.psd/" + version + ".psd";
      ASSERT_TRUE(write_file_atomic_at(history() / "local/d/f.psd" / (version + ".psd"), content).ok());
    }
    if (c.hash == Hash::exact) ref.content_hash = sha256_hex(content);
    // Stored hashes may carry surrounding whitespace and capital letters; the comparison has to
    // ignore both, or an intact version would be refused.
    if (c.hash == Hash::spaced_upper_case) ref.content_hash = "  " + upper_case(sha256_hex(content)) + "\n";
    const fs::path stored = history() / ref.snapshot_rel.substr(std::string("History/").size());
    if (c.damage == Damage::same_length_other_bytes) {
      std::string other = content;
      // Reversing keeps the length and changes the bytes. The ASSERT_NE rules out content that
      // reads the same both ways, which would leave nothing damaged.
      std::reverse(other.begin(), other.end());
      ASSERT_NE(other, content);
      ASSERT_TRUE(write_file_atomic_at(stored, other).ok());
    }
    if (c.damage == Damage::two_chunks_swapped) {
      // Swapping changes only the manifest: the chunk files stay intact and the sizes still add
      // up. Only the hash of the joined content can reveal the wrong order.
      ASSERT_TRUE(testing::swap_first_two_manifest_chunks(stored));
    }
    const bool refused = c.code != "ok";

    // Over an existing file: it keeps its bytes, and nothing else appears beside it.
    const fs::path existing_dir = tmp_.path() / ("existing-" + version);
    const fs::path existing = existing_dir / "f.psd";
    ASSERT_TRUE(write_file_atomic_at(existing, "the user's own bytes").ok());
    EXPECT_EQ(code(materialize_version_to_file(tmp_.path(), pools_, ref, existing)), c.code);
    EXPECT_EQ(read(existing), refused ? "the user's own bytes" : content);
    EXPECT_EQ(names_in(existing_dir), std::vector<std::string>{"f.psd"});

    // Into a new name: a refused content leaves nothing at all.
    const fs::path fresh_dir = tmp_.path() / ("fresh-" + version);
    EXPECT_EQ(code(materialize_version_to_file(tmp_.path(), pools_, ref, fresh_dir / "f.psd")), c.code);
    // names_in needs the folder to exist, so a refused write is expected to leave its new folder
    // behind, empty.
    EXPECT_EQ(names_in(fresh_dir), refused ? std::vector<std::string>{} : std::vector<std::string>{"f.psd"});

    auto in_memory = materialize_version_in_memory(tmp_.path(), pools_, ref);
    EXPECT_EQ(code(in_memory), c.code);
    EXPECT_EQ(in_memory.value_or(""), refused ? "" : content);
    // A read that covers the whole content is checked; a prefix cannot be.
    auto whole = read_local_version_content(tmp_.path(), pools_, ref, content.size());
    EXPECT_EQ(code(whole), c.code);
    EXPECT_EQ(whole.value_or(std::nullopt).value_or(""), refused ? "" : content);
    // One byte less than the content is a prefix, which cannot be compared with a hash of the
    // whole. For v1, "full snapshot v1 of the version" has 31 bytes: a limit of 31 is checked and
    // refused, while 30 succeeds even though the stored bytes are wrong.
    EXPECT_EQ(code(read_local_version_content(tmp_.path(), pools_, ref, content.size() - 1)), "ok");
  }
}

// A delta of each cut, the one new versions are stored by and those earlier builds
// stored, is written to the chunk store, names its cut, and reads back byte for byte,
// its bytes checked against the version's hash: other bytes than the hash names, or
// its chunks out of order, are refused.
TEST_F(VersionContentTest, ADeltaOfEachCutReadsBackByteExactAndChecked) {
  const struct {
    ChunkingMode mode;
    uint64_t max_piece;
    // A lower bound only, as content-defined cuts depend on the bytes. It is at least 2 in each
    // row, which the chunk swap at the end of the loop relies on.
    size_t least_pieces;
  } cases[] = {
      {ChunkingMode::fixed_4m, kFixedPieceBytes, 3},
      {ChunkingMode::fastcdc_v1, kFastCdcMaxBytes, 2},
      {ChunkingMode::fastcdc_v2, kFastCdcV2MaxBytes, 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const std::string version = "cut" + std::to_string(++n);
    // The content is 9,437,261 bytes, with a different seed for each case.
    const std::string content = testing::chunk_test_seeded_bytes(60 + n, (9 << 20) + 77);
    const std::string rel = store_delta(history(), version, content, c.mode);
    const fs::path manifest_path = history() / rel.substr(std::string("History/").size());
    auto manifest = load_local_delta_manifest(manifest_path);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    EXPECT_EQ(manifest->chunking_mode, c.mode);
    EXPECT_GE(manifest->chunks.size(), c.least_pieces);
    for (const ChunkEntry& e : manifest->chunks) EXPECT_LE(e.size, c.max_piece);

    const VersionContentRef ref{rel, std::nullopt, sha256_hex(content)};
    EXPECT_EQ(materialize_version_in_memory(tmp_.path(), pools_, ref).value_or(""), content);
    const fs::path out = tmp_.path() / ("out-" + version) / "f.psd";
    ASSERT_TRUE(materialize_version_to_file(tmp_.path(), pools_, ref, out).ok());
    EXPECT_EQ(read(out), content);

    // Manifest and chunks are still intact here; only the version's own hash disagrees. This comes
    // before the swap, which rewrites the manifest in place and would hide the cause.
    const VersionContentRef other_hash{rel, std::nullopt, sha256_hex(content + "x")};
    EXPECT_EQ(code(materialize_version_in_memory(tmp_.path(), pools_, other_hash)), "version_content_corrupt");
    ASSERT_TRUE(testing::swap_first_two_manifest_chunks(manifest_path));
    EXPECT_EQ(code(materialize_version_in_memory(tmp_.path(), pools_, ref)), "version_content_corrupt");
  }
}

// Manifests as earlier builds wrote them, fixed pieces without a chunkingMode and the
// first FastCDC generation with one, still give their versions' bytes.
TEST_F(VersionContentTest, ManifestsOfEarlierBuildsStillRead) {
  const std::string content = testing::chunk_test_seeded_bytes(70, (6 << 20) + 5);
  const struct {
    const char* mode_line;  // as it stood in the file, or none
    ChunkingMode mode;
  } cases[] = {
      {nullptr, ChunkingMode::fixed_4m},
      {"  \"chunkingMode\": \"fastcdc_v1\",\n", ChunkingMode::fastcdc_v1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const std::string version = "old" + std::to_string(++n);
    // The current writer stores the real chunks first. Only the manifest is then overwritten,
    // reusing its id and chunk hashes, so the handmade text refers to chunks that exist.
    const std::string rel = store_delta(history(), version, content, c.mode);
    const fs::path manifest_path = history() / rel.substr(std::string("History/").size());
    auto written = load_local_delta_manifest(manifest_path);
    ASSERT_TRUE(written.ok());
    // The file laid out by hand, member by member as those builds wrote it.
    std::string text = "{\n  \"schema\": 1,\n  \"fileId\": \"file-1\",\n  \"manifestId\": \"" +
                       written->manifest_id + "\",\n  \"size\": " + std::to_string(content.size()) +
                       ",\n  \"mtime\": 1700000000,\n  \"chunks\": [";
    for (size_t i = 0; i < written->chunks.size(); ++i) {
      // The comma goes before every entry but the first, so the list has no trailing comma and
      // stays valid JSON.
      text += std::string(i == 0 ? "" : ",") + "\n    {\n      \"hash\": \"" + written->chunks[i].hash +
              "\",\n      \"size\": " + std::to_string(written->chunks[i].size) + "\n    }";
    }
    text += "\n  ],\n";
    // The line brings its own comma and newline, so the JSON is valid with or without it.
    if (c.mode_line != nullptr) text += c.mode_line;
    text += "  \"meta\": {\n    \"originalNameHint\": \"f.psd\"\n  }\n}";
    ASSERT_TRUE(write_file_atomic_at(manifest_path, text).ok());

    auto loaded = load_local_delta_manifest(manifest_path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->chunking_mode, c.mode);
    EXPECT_EQ(materialize_version_in_memory(tmp_.path(), pools_, {rel, std::nullopt, sha256_hex(content)}).value_or(""), content);
  }
}

TEST(VersionContentHash, OnlyAHashOfSixtyFourHexDigitsIsCheckedAgainst) {
  const std::string hash = sha256_hex("x");
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  // A value that is not 64 hex digits after trimming counts as no hash, so such a version is read
  // unchecked instead of refused. Dropping one digit leaves 63, and a "sha256:" prefix is not
  // stripped. A usable hash comes back trimmed and in lower case.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {hash.substr(1), std::nullopt},
      {"sha256:" + hash, std::nullopt},
      {hash, hash},
      {" " + upper_case(hash) + "\t", hash},
  };
  for (const auto& c : cases) {
    VersionContentRef ref{"History/x.bin", std::nullopt, c.stored};
    EXPECT_EQ(expected_content_sha256(ref), c.expected) << c.stored.value_or("<none>");
  }
}

TEST_F(VersionContentTest, StagedDeltaLiesUnderTheDataRoot) {
  const std::string content = "staged content";
  const fs::path staging = tmp_.path() / "Metadata/cloud_upload_staging/d/f.psd";
  // The root here is the data root itself rather than a pool, so the chunk folder is spelled with
  // its full path from there.
  DeltaWriteTarget t{tmp_.path(), "Metadata/cloud_upload_staging/d/f.psd/chunks", staging / "v3.manifest.json",
                     "file-1", 1, ""};
  ASSERT_TRUE(write_local_delta_version(t, content, ChunkingMode::fixed_4m).ok());
  // The reference names pool-b, yet nothing was written to poolB: a staged path is resolved
  // against the data root whatever pool the version names.
  const VersionContentRef ref{"Metadata/cloud_upload_staging/d/f.psd/v3.manifest.json", "pool-b"};
  EXPECT_EQ(materialize_version_in_memory(tmp_.path(), pools_, ref).value_or(""), content);
}

}  // namespace
}  // namespace kelvo::history
