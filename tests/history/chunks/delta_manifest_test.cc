// The delta manifest: its identity, its JSON form, and the checks every manifest
// passes when it is read.
#include "history/chunks/delta_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/atomic_file.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_verify.h"
#include "base/sha256.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace {

// The two chunk hashes the tests build on, of 5 and 6 bytes of text. The sizes stated beside them
// must agree with those texts: ChunkVerify checks real bytes against kHello with size 5, and
// ChunkAddress expects its first two hex digits, 2c, as a folder name.
const std::string kHello = sha256_hex("hello");
const std::string kWorld = sha256_hex("world!");

// A valid manifest that the edit cases start from. Its size is the sum of its chunks, 5 + 6 + 5 =
// 16, and one hash appears twice with the same size, which is allowed. The id is computed last
// because it covers file_id, size, mtime and chunks; a test that changes one of these must compute
// it again to stay valid.
LocalDeltaManifest sample_manifest() {
  LocalDeltaManifest m;
  m.file_id = "file-1";
  m.size = 16;
  m.mtime = 1700000000;
  m.chunks = {{kHello, 5}, {kWorld, 6}, {kHello, 5}};
  m.chunking_mode = ChunkingMode::fastcdc_v1;
  m.meta.original_name_hint = "report.psd";
  m.manifest_id = local_delta_manifest_id(m.file_id, m.size, m.mtime, m.chunks);
  return m;
}

// Replaces the first occurrence only, so an edit needs a `from` text that is unique or comes first
// in the document. When `from` is absent the expectation fails but the text is returned unchanged;
// without that report, a case expecting "ok" would pass with nothing edited.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Folds success and failure into one text, so a table can hold "ok" beside the error codes and
// compare them the same way.
std::string code_of(const IoResult<LocalDeltaManifest>& r) { return r.ok() ? "ok" : io_error_code(r.error()); }

TEST(ManifestId, WorkedExampleInputAndDigest) {
  // "H" is no real hash: the id functions only join the fields they are given and leave the check
  // of the hash form to the reader.
  const std::vector<ChunkEntry> one = {{"H", 5}};
  EXPECT_EQ(local_delta_manifest_id_input("abc", 5, 1700000000, one), "v1|abc|5|1700000000|H:5;");
  // The digest is written out rather than computed, so a change to the joined text or to the
  // hashing shows here. Such a change would make manifests already stored fail with
  // manifest_id_mismatch.
  EXPECT_EQ(local_delta_manifest_id("abc", 5, 1700000000, one),
            "4f4d9f79e346ed801f806eb251d1feb6ff9d4f81b017132497aa383dfa28fc61");
  // No chunks: the text ends after the mtime; a negative mtime keeps its sign.
  EXPECT_EQ(local_delta_manifest_id_input("f", 0, -3, {}), "v1|f|0|-3|");
  EXPECT_EQ(local_delta_manifest_id("f", 0, -3, {}), "6f3dc57d509c7b5d528ee50443458180b24355f2c29dddbcbd642b9d64970534");
}

TEST(ManifestId, FileIdIsHashedAsStoredNotTrimmed) {
  // The two ids differ only through the leading space; trimming the file id before hashing would
  // make them equal.
  EXPECT_NE(local_delta_manifest_id(" abc", 0, 0, {}), local_delta_manifest_id("abc", 0, 0, {}));
}

TEST(ManifestWriter, GoldenBytes) {
  // Pins key order, two-space indents and the absence of a newline after the last brace. The
  // sample has no base manifest, so no baseManifestId line appears. The loaded file's digest is
  // taken over these raw bytes, so even a change of layout alters it.
  const std::string expected =
      "{\n"
      "  \"schema\": 1,\n"
      "  \"fileId\": \"file-1\",\n"
      "  \"manifestId\": \"" + sample_manifest().manifest_id + "\",\n"
      "  \"size\": 16,\n"
      "  \"mtime\": 1700000000,\n"
      "  \"chunks\": [\n"
      "    {\n"
      "      \"hash\": \"" + kHello + "\",\n"
      "      \"size\": 5\n"
      "    },\n"
      "    {\n"
      "      \"hash\": \"" + kWorld + "\",\n"
      "      \"size\": 6\n"
      "    },\n"
      "    {\n"
      "      \"hash\": \"" + kHello + "\",\n"
      "      \"size\": 5\n"
      "    }\n"
      "  ],\n"
      "  \"chunkingMode\": \"fastcdc_v1\",\n"
      "  \"meta\": {\n"
      "    \"originalNameHint\": \"report.psd\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_local_delta_manifest_json(sample_manifest()), expected);
}

TEST(ManifestWriter, FixedModeEmptyHintAndNoChunks) {
  LocalDeltaManifest m;
  m.file_id = "f";
  // The id is computed from literals before mtime is set, so the -3 here and in the next line must
  // stay the same. The size of 0 is the one the manifest starts with.
  m.manifest_id = local_delta_manifest_id("f", 0, -3, {});
  m.mtime = -3;
  // Any 64 lowercase hex digits will do: the reader gets only these bytes, so it checks the form
  // of the base id and cannot look for the manifest it names.
  m.base_manifest_id = std::string(64, 'a');
  const std::string expected =
      "{\n"
      "  \"schema\": 1,\n"
      "  \"fileId\": \"f\",\n"
      "  \"manifestId\": \"" + m.manifest_id + "\",\n"
      "  \"baseManifestId\": \"" + std::string(64, 'a') + "\",\n"
      "  \"size\": 0,\n"
      "  \"mtime\": -3,\n"
      "  \"chunks\": [],\n"
      "  \"meta\": {}\n"
      "}";
  const std::string json = write_local_delta_manifest_json(m);
  EXPECT_EQ(json, expected);
  // Reading back shows that what the writer leaves out, the chunking mode and the name hint,
  // returns as the values a new manifest starts with.
  auto back = parse_verified_manifest_bytes(json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(ManifestWriter, EachCutIsNamedAsTheReaderKnowsIt) {
  const struct {
    ChunkingMode mode;
    const char* line;  // the chunkingMode member, or none
  } cases[] = {
      {ChunkingMode::fixed_4m, nullptr},
      {ChunkingMode::fastcdc_v1, "  \"chunkingMode\": \"fastcdc_v1\",\n"},
      {ChunkingMode::fastcdc_v2, "  \"chunkingMode\": \"fastcdc_v2\",\n"},
  };
  for (const auto& c : cases) {
    LocalDeltaManifest m = sample_manifest();
    // The id is not computed again, because the mode is not part of its input. The same chunks
    // under another mode keep their id and still verify.
    m.chunking_mode = c.mode;
    const std::string json = write_local_delta_manifest_json(m);
    // Fixed pieces are marked by the member being absent, so the search is for the bare key
    // anywhere in the text.
    if (c.line == nullptr) {
      EXPECT_EQ(json.find("chunkingMode"), std::string::npos) << json;
    } else {
      EXPECT_NE(json.find(c.line), std::string::npos) << json;
    }
    auto back = parse_verified_manifest_bytes(json);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, m);
  }
}

TEST(ManifestRead, WrittenManifestReadsBackEqual) {
  auto back = parse_verified_manifest_bytes(write_local_delta_manifest_json(sample_manifest()));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, sample_manifest());
}

struct CorruptCase {
  const char* name;
  // Makes the damaged text from the good one. Some edits capture locals of the test by reference,
  // so the table must not outlive the test body.
  std::function<std::string(const std::string&)> edit;
  const char* code;
};

TEST(ManifestRead, CorruptManifestsGiveTheirCodes) {
  const LocalDeltaManifest m = sample_manifest();
  const std::string id = m.manifest_id;
  // The manifest's own size member, used as the place to insert another member before it. The
  // indent and the comma keep the inserted text valid JSON at the top level.
  const std::string base_key = "  \"size\": 16,";
  std::string upper_hash = kWorld;
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_id = id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Several edits break more than one rule, and the expected code shows which check comes first.
  // Size 17 against a chunk sum of 16 also breaks the id, yet the sum is reported; a repeated hash
  // with sizes 5 and 6 also breaks the sum, yet the duplicate is reported. In the case over 16 MiB
  // the total is edited to 5 + 16777217 + 5 = 16777227, but the chunk is cut to 16777216, so the
  // sum comes to 16777226 and no longer matches.
  const CorruptCase cases[] = {
      {"unchanged", [](const std::string& t) { return t; }, "ok"},
      {"unknown key ignored", [&](const std::string& t) { return replaced(t, base_key, "  \"extra\": [1],\n" + base_key); }, "ok"},
      {"chunkingMode fixed4m", [](const std::string& t) { return replaced(t, "\"fastcdc_v1\"", "\"fixed4m\""); }, "ok"},
      {"chunkingMode fastcdc_v2", [](const std::string& t) { return replaced(t, "\"fastcdc_v1\"", "\"fastcdc_v2\""); }, "ok"},
      {"chunkingMode of a generation not known", [](const std::string& t) { return replaced(t, "\"fastcdc_v1\"", "\"fastcdc_v3\""); }, "invalid_data"},
      {"settings text of content-defined", [](const std::string& t) { return replaced(t, "\"fastcdc_v1\"", "\"fastcdc\""); }, "invalid_data"},
      {"blank baseManifestId is absent", [&](const std::string& t) { return replaced(t, base_key, "  \"baseManifestId\": \"   \",\n" + base_key); }, "ok"},
      {"null baseManifestId is absent", [&](const std::string& t) { return replaced(t, base_key, "  \"baseManifestId\": null,\n" + base_key); }, "ok"},
      {"trailing white space", [](const std::string& t) { return t + " \n\t\r"; }, "ok"},
      {"schema 2", [](const std::string& t) { return replaced(t, "\"schema\": 1", "\"schema\": 2"); }, "invalid_data"},
      {"blank fileId", [](const std::string& t) { return replaced(t, "\"file-1\"", "\"  \""); }, "invalid_data"},
      {"missing fileId", [](const std::string& t) { return replaced(t, "\"fileId\": \"file-1\",", ""); }, "invalid_data"},
      {"uppercase manifestId", [&](const std::string& t) { return replaced(t, id, upper_id); }, "manifest_id_mismatch"},
      {"bad baseManifestId", [&](const std::string& t) { return replaced(t, base_key, "  \"baseManifestId\": \"xyz\",\n" + base_key); }, "invalid_data"},
      {"uppercase chunk hash", [&](const std::string& t) { return replaced(t, kWorld, upper_hash); }, "chunk_hash_invalid"},
      {"one hash two sizes", [](const std::string& t) { return replaced(t, "\"size\": 5\n    }\n  ]", "\"size\": 6\n    }\n  ]"); }, "manifest_duplicate_hash_size_mismatch"},
      {"size one more than the chunks", [](const std::string& t) { return replaced(t, "\"size\": 16", "\"size\": 17"); }, "manifest_size_chunk_sum_mismatch"},
      {"chunk over 16 MiB is cut", [](const std::string& t) { return replaced(replaced(t, "\"size\": 6", "\"size\": 16777217"), "\"size\": 16", "\"size\": 16777227"); }, "manifest_size_chunk_sum_mismatch"},
      {"fileId edited", [](const std::string& t) { return replaced(t, "\"file-1\"", "\"file-2\""); }, "manifest_id_mismatch"},
      {"mtime edited", [](const std::string& t) { return replaced(t, "1700000000", "1700000001"); }, "manifest_id_mismatch"},
      {"text after the document", [](const std::string& t) { return t + " x"; }, "invalid_data"},
      {"duplicated key", [&](const std::string& t) { return replaced(t, base_key, "  \"mtime\": 1700000000,\n" + base_key); }, "invalid_data"},
      {"settings text of fixed", [](const std::string& t) { return replaced(t, "\"fastcdc_v1\"", "\"fixed_4m\""); }, "invalid_data"},
      {"capital mode", [](const std::string& t) { return replaced(t, "\"fastcdc_v1\"", "\"FASTCDC_V1\""); }, "invalid_data"},
      {"null chunkingMode", [](const std::string& t) { return replaced(t, "\"fastcdc_v1\"", "null"); }, "invalid_data"},
      {"null meta", [](const std::string& t) { return t.substr(0, t.find("\"meta\"")) + "\"meta\": null\n}"; }, "invalid_data"},
      {"chunk without size", [](const std::string& t) { return replaced(t, ",\n      \"size\": 6", ""); }, "invalid_data"},
      {"not JSON", [](const std::string&) { return std::string("manifest"); }, "invalid_data"},
  };
  const std::string golden = write_local_delta_manifest_json(m);
  for (const CorruptCase& c : cases) {
    // Each edit gets the same untouched golden text, so the cases do not depend on their order.
    EXPECT_EQ(code_of(parse_verified_manifest_bytes(c.edit(golden))), c.code) << c.name;
  }
}

TEST(ManifestRead, ChunkCountLimit) {
  LocalDeltaManifest m;
  m.file_id = "f";
  // The limit counts entries, not distinct hashes: one hash repeated with one size reaches it.
  m.chunks.assign(kMaxManifestChunks, ChunkEntry{kHello, 5});
  // The ull suffix makes the product 64 bits wide.
  m.size = 5ull * kMaxManifestChunks;
  m.manifest_id = local_delta_manifest_id(m.file_id, m.size, m.mtime, m.chunks);
  EXPECT_TRUE(sanitize_local_delta_manifest(m).ok());
  // The id was computed before sanitising and still matches, so sanitising leaves the hashed
  // fields of a well-formed manifest as they were.
  EXPECT_TRUE(verify_local_delta_manifest(m).ok());
  // Size and id are now out of date as well, but the result is invalid_data and not a mismatch
  // code: the count is checked before them.
  m.chunks.push_back(ChunkEntry{kHello, 5});
  EXPECT_EQ(io_error_code(verify_local_delta_manifest(m).error()), "invalid_data");
  EXPECT_EQ(io_error_code(sanitize_local_delta_manifest(m).error()), "invalid_data");
  EXPECT_EQ(m.chunks.size(), kMaxManifestChunks + 1);  // nothing changed
}

TEST(ManifestRead, UnsanitisedOversizedChunkIsInvalidData) {
  LocalDeltaManifest m;
  m.file_id = "f";
  m.chunks = {{kHello, kMaxChunkBytes}};
  m.size = kMaxChunkBytes;
  m.manifest_id = local_delta_manifest_id(m.file_id, m.size, m.mtime, m.chunks);
  EXPECT_TRUE(verify_local_delta_manifest(m).ok());  // exactly 16 MiB is a chunk
  m.chunks[0].size = kMaxChunkBytes + 1;
  m.size = kMaxChunkBytes + 1;
  // Size and id are brought up to date with the larger chunk, so its length is the only rule
  // broken. Verifying alone does not cut the chunk, hence invalid_data here, where the reading
  // path above cuts it first and reports the sum.
  m.manifest_id = local_delta_manifest_id(m.file_id, m.size, m.mtime, m.chunks);
  EXPECT_EQ(io_error_code(verify_local_delta_manifest(m).error()), "invalid_data");
}

TEST(ManifestRead, SizeCapsOfFilesAndDownloads) {
  testing::TempFolder tmp;
  const std::string golden = write_local_delta_manifest_json(sample_manifest());
  // Grows the text with spaces, which the parser accepts after the document, so only the byte
  // count differs between cases. `total` must be at least the golden size, or the unsigned
  // subtraction wraps round.
  const auto padded = [&](uint64_t total) { return golden + std::string(total - golden.size(), ' '); };

  // Both caps are inclusive: exactly the limit is read, one byte more is refused. Downloads and
  // local files have separate limits and separate codes.
  EXPECT_EQ(code_of(parse_cloud_manifest_bytes(padded(kMaxCloudManifestBytes))), "ok");
  EXPECT_EQ(code_of(parse_cloud_manifest_bytes(padded(kMaxCloudManifestBytes + 1))), "manifest_too_large");

  const auto file = tmp.path() / "v.manifest.json";
  ASSERT_TRUE(write_file_atomic_at(file, padded(kMaxManifestFileBytes)).ok());
  EXPECT_EQ(code_of(load_local_delta_manifest(file)), "ok");
  ASSERT_TRUE(write_file_atomic_at(file, padded(kMaxManifestFileBytes + 1)).ok());
  EXPECT_EQ(code_of(load_local_delta_manifest(file)), "file_too_large");
  // The local cap also holds for bytes already in memory, not only when a file is opened.
  EXPECT_EQ(code_of(parse_verified_manifest_bytes(padded(kMaxManifestFileBytes + 1))), "file_too_large");
}

TEST(ManifestRead, MissingFileFolderAndLinkAreRefused) {
  testing::TempFolder tmp;
  EXPECT_EQ(code_of(load_local_delta_manifest(tmp.path() / "none.manifest.json")), "path_not_found");
  // A folder exists at the path, so it is told apart from a missing file by invalid_data.
  std::filesystem::create_directory(tmp.path() / "dir.manifest.json");
  EXPECT_EQ(code_of(load_local_delta_manifest(tmp.path() / "dir.manifest.json")), "invalid_data");
  // The link points to a manifest that would read well by itself, so the refusal can only come
  // from the link.
  ASSERT_TRUE(write_file_atomic_at(tmp.path() / "real.json", write_local_delta_manifest_json(sample_manifest())).ok());
  std::filesystem::create_symlink(tmp.path() / "real.json", tmp.path() / "link.manifest.json");
  EXPECT_EQ(code_of(load_local_delta_manifest(tmp.path() / "link.manifest.json")), "invalid_data");
}

TEST(ManifestRead, HashedLoadGivesTheRawFileDigest) {
  testing::TempFolder tmp;
  const std::string json = write_local_delta_manifest_json(sample_manifest());
  ASSERT_TRUE(write_file_atomic_at(tmp.path() / "v.manifest.json", json).ok());
  auto loaded = load_local_delta_manifest_hashed(tmp.path() / "v.manifest.json");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->file_bytes, json.size());
  // The digest is over the file's bytes as stored, layout included, and is a different value from
  // manifest_id, which covers chosen fields only.
  EXPECT_EQ(loaded->file_sha256, sha256_hex(json));
  EXPECT_EQ(loaded->manifest, sample_manifest());
}

TEST(ChunkAddress, PathsAndHashForm) {
  EXPECT_EQ(local_chunk_dir_rel("d", "f.psd"), "History/local/d/f.psd/chunks");
  auto p = chunk_object_path("History/local/d/f/chunks", kHello);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "History/local/d/f/chunks/2c/" + kHello);
  // One digit short, one digit long, a first character that is not hex, and empty.
  for (const std::string& bad : {kHello.substr(1), kHello + "0", "G" + kHello.substr(1), std::string()}) {
    auto r = chunk_object_path("c", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(io_error_code(r.error()), "chunk_hash_invalid");
  }
  auto resolved = resolve_chunk_path("/pool", "History/local/d/f/chunks", kHello);
  ASSERT_TRUE(resolved.ok());
  // The leading History of the relative folder is not repeated on disk: the pool folder stands in
  // its place, followed by the two-digit folder and the full hash.
  EXPECT_EQ(*resolved, std::filesystem::path("/pool/local/d/f/chunks/2c") / kHello);
  // A parent step, an absolute path and a control character are each refused, although the hash is
  // good.
  for (const char* dir : {"History/local/../x/chunks", "/abs/chunks", "a\nb"}) {
    auto r = resolve_chunk_path("/pool", dir, kHello);
    ASSERT_FALSE(r.ok()) << dir;
    EXPECT_EQ(io_error_code(r.error()), "invalid_path") << dir;
  }
}

TEST(ChunkVerify, BytesAndFiles) {
  testing::TempFolder tmp;
  EXPECT_TRUE(verify_chunk_bytes({kHello, 5}, "hello").ok());
  // Four bytes against a stated five would fail the hash too; the size is compared first. "jello"
  // has the right length and so reaches the hash check.
  EXPECT_EQ(io_error_code(verify_chunk_bytes({kHello, 5}, "hell").error()), "chunk_size_mismatch");
  EXPECT_EQ(io_error_code(verify_chunk_bytes({kHello, 5}, "jello").error()), "chunk_content_hash_mismatch");
  // The bytes are fine here; the entry itself is refused because "x" does not have the form of a
  // hash.
  EXPECT_EQ(io_error_code(verify_chunk_bytes({"x", 5}, "hello").error()), "chunk_hash_invalid");

  const std::string dir = "History/local/d/f/chunks";
  const auto chunk = *resolve_chunk_path(tmp.path(), dir, kHello);
  EXPECT_EQ(io_error_code(verify_chunk_file(tmp.path(), dir, {kHello, 5}).error()), "path_not_found");
  // Makes a folder at the chunk's own path. It is reported like a missing chunk, since only a file
  // counts.
  std::filesystem::create_directories(chunk);
  EXPECT_EQ(io_error_code(verify_chunk_file(tmp.path(), dir, {kHello, 5}).error()), "path_not_found");
  // Removes just the empty folder at the chunk's path, clearing the name for the file written
  // next; the folders above it stay.
  std::filesystem::remove(chunk);
  // Six bytes where the entry says five, starting with the right five. The same file fails
  // verification, which wants the exact length, and yet serves the read below.
  ASSERT_TRUE(write_file_atomic_at(chunk, "hello!").ok());
  EXPECT_EQ(io_error_code(verify_chunk_file(tmp.path(), dir, {kHello, 5}).error()), "chunk_size_mismatch");
  // Reading for a rebuild takes the entry's length from a longer file.
  EXPECT_EQ(read_verified_chunk(tmp.path(), dir, {kHello, 5}).value_or("?"), "hello");
  ASSERT_TRUE(write_file_atomic_at(chunk, "hello").ok());
  EXPECT_TRUE(verify_chunk_file(tmp.path(), dir, {kHello, 5}).ok());
}

}  // namespace
}  // namespace kelvo::history
