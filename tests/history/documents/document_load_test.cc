// Loading history documents from real files: fallback paths, whose document it is,
// the size guard and the clamp.
#include "history/documents/document_load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "history/documents/document_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

std::string doc_json(const std::string& drive, const std::string& file, const std::string& version_id) {
  LocalHistory doc = new_local_history(drive, file);
  LocalHistoryVersion v;
  v.id = version_id;
  v.timestamp_ms = 1000;
  v.reason = "saved";
  v.size_bytes = 42;
  doc.versions.push_back(v);
  return kit::to_json_pretty(doc);
}

class DocumentLoad : public ::testing::Test {
 protected:
  fs::path abs(const std::string& rel) { return *resolve(rel); }
  IoResult<fs::path> resolve(const std::string& rel) {
    return history_rel_to_abs(tmp_.path() / "History", rel);
  }
  void write_rel(const std::string& rel, const std::string& bytes) { put(abs(rel), bytes); }
  const fs::path& root() { return tmp_.path(); }

  testing::TempFolder tmp_;
};

TEST_F(DocumentLoad, FindsTheDocumentUnderTheCurrentOrAnOlderPath) {
  const std::string drive = "drive_local_1";
  const std::string korean = "보고서.psd";
  const std::string long_name = repeat("a", 130) + ".psd";
  struct Case {
    std::string name, file, where, want_version;
  };
  const Case cases[] = {
      {"legacy only", korean, local_history_legacy_rel_path(drive, korean), "ev_legacy"},
      {"unsuffixed only", long_name, local_history_unsuffixed_rel_path(drive, long_name), "ev_old"},
      {"current", korean, local_history_rel_path(drive, korean), "ev_current"},
  };
  for (const auto& c : cases) {
    testing::TempFolder tmp;
    put(*history_rel_to_abs(tmp.path() / "History", c.where), doc_json(drive, c.file, c.want_version));
    if (c.name == "current") {
      put(*history_rel_to_abs(tmp.path() / "History", local_history_legacy_rel_path(drive, korean)),
          doc_json(drive, korean, "ev_legacy"));
    }
    auto doc = local_history_load(tmp.path(), drive, c.file);
    ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().message;
    ASSERT_EQ(doc->versions.size(), 1u) << c.name;
    EXPECT_EQ(doc->versions[0].id, c.want_version) << c.name;
  }
}

// Folder names of earlier builds were shared by distinct files; a document found
// there that names another file is never taken as this file's history.
TEST_F(DocumentLoad, AnotherFilesDocumentInASharedFolderLoadsAsAbsent) {
  const std::string drive = "drive_local_1";
  const std::string shared = repeat("x", 120);
  using OlderPath = std::string (*)(std::string_view, std::string_view);
  struct Case {
    std::string owner, requested;
    OlderPath older;
  };
  const Case cases[] = {
      {shared + "-one.psd", shared + "-two.psd", &local_history_unsuffixed_rel_path},
      {"보고서.psd", "사진들.psd", &local_history_legacy_rel_path},
  };
  for (const auto& c : cases) {
    const std::string folder_rel = c.older(drive, c.owner);
    ASSERT_EQ(folder_rel, c.older(drive, c.requested)) << "the names must share the older folder";
    ASSERT_NE(local_history_rel_path(drive, c.owner), local_history_rel_path(drive, c.requested));
    testing::TempFolder tmp;
    put(*history_rel_to_abs(tmp.path() / "History", folder_rel), doc_json(drive, c.owner, "ev_owner"));

    auto other = local_history_load(tmp.path(), drive, c.requested);
    ASSERT_FALSE(other.ok()) << c.requested;
    EXPECT_TRUE(local_history_is_absent(other.error()));

    auto own = local_history_load(tmp.path(), drive, c.owner);
    ASSERT_TRUE(own.ok()) << c.owner;
    EXPECT_EQ(own->versions.at(0).id, "ev_owner");
    // Another drive with the same file name does not own it either.
    EXPECT_FALSE(local_history_load(tmp.path(), "drive_local_2", c.owner).ok());
  }
}

TEST_F(DocumentLoad, NamesTheFileByItsKey) {
  LocalHistory doc = new_local_history("drive_local_1", "Docs/caf\xC3\xA9.txt");
  EXPECT_TRUE(local_history_names_file(doc, "drive_local_1", "/Docs/caf\xC3\xA9.txt/"));
  EXPECT_FALSE(local_history_names_file(doc, "drive_local_1", "Docs/cafe\xCC\x81.txt")) << "a decomposed twin";
  EXPECT_FALSE(local_history_names_file(doc, "drive_local_1", "Docs\\caf\xC3\xA9.txt")) << "a backslash";
  EXPECT_FALSE(local_history_names_file(doc, "drive_local_1", "docs/caf\xC3\xA9.txt"));
  EXPECT_FALSE(local_history_names_file(doc, "drive_local_10", "Docs/caf\xC3\xA9.txt"));
}

TEST_F(DocumentLoad, OversizedDocumentIsMovedAsideAndTheLoadFails) {
  const std::string drive = "drive_local_1";
  const std::string file = "big.psd";
  const std::string rel = local_history_rel_path(drive, file);
  struct Case {
    uint64_t size;
    bool too_large;
  };
  for (const Case c : {Case{kLocalHistoryMaxBytes, false}, Case{kLocalHistoryMaxBytes + 1, true}}) {
    testing::TempFolder tmp;
    const fs::path path = *history_rel_to_abs(tmp.path() / "History", rel);
    std::string bytes = doc_json(drive, file, "ev_1");
    bytes.resize(c.size, ' ');  // white space after the root is allowed
    put(path, bytes);

    auto doc = local_history_load(tmp.path(), drive, file);
    if (!c.too_large) {
      ASSERT_TRUE(doc.ok()) << doc.error().message;
      EXPECT_TRUE(fs::exists(path));
      continue;
    }
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message, "local_history_json_too_large");
    EXPECT_FALSE(local_history_is_absent(doc.error()));
    EXPECT_EQ(io_error_code(doc.error()), "local_history_json_too_large");
    EXPECT_FALSE(fs::exists(path));
    int backups = 0;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      if (e.path().filename().string().starts_with("history.json.oversized.")) {
        ++backups;
        EXPECT_EQ(fs::file_size(e.path()), c.size);
      }
    }
    EXPECT_EQ(backups, 1);

    // No fresh history begins beside the set-aside one.
    auto again = local_history_load(tmp.path(), drive, file);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "local_history_json_too_large");
  }
}

// Only a missing document lets the caller start a fresh one: any other failure of the
// current path is reported, and the older paths are not consulted then.
TEST_F(DocumentLoad, FailuresOtherThanAbsentAreReported) {
  const std::string drive = "drive_local_1";
  const std::string file = "보고서.psd";
  const std::string current = local_history_rel_path(drive, file);
  write_rel(local_history_legacy_rel_path(drive, file), doc_json(drive, file, "ev_legacy"));

  write_rel(current, "{\"v\":1,");
  auto broken = local_history_load(root(), drive, file);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "invalid_json");
  EXPECT_EQ(slurp(abs(current)), "{\"v\":1,");  // left in place, untouched

  fs::remove(abs(current));
  fs::create_directories(abs(current));
  auto folder = local_history_load(root(), drive, file);
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(local_history_is_absent(folder.error()));
  EXPECT_TRUE(fs::is_directory(abs(current)));
}

TEST_F(DocumentLoad, NothingAnywhereIsAbsent) {
  auto doc = local_history_load(root(), "drive_local_1", "none.psd");
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(local_history_is_absent(doc.error()));
  EXPECT_EQ(local_history_load_rel(root(), "History/../x/history.json").error().message, "invalid_path");
}

// The cheap look before a load: "surely absent" only where the load finds no document
// (absent, or too large while one set aside waits), whatever lies at which path.
TEST_F(DocumentLoad, SurelyAbsentOnlyWhereNothingLiesAtAnyPathTheLoadReads) {
  const std::string drive = "drive_local_1";
  const std::string korean = "보고서.psd";
  const std::string long_name = repeat("a", 130) + ".psd";
  enum class Put { nothing, document, other_files_document, folder, file_as_parent, set_aside };
  struct Case {
    std::string name, file, where;
    Put put;
    bool surely_absent;
  };
  const Case cases[] = {
      {"nothing", korean, "", Put::nothing, true},
      {"current", korean, local_history_rel_path(drive, korean), Put::document, false},
      {"legacy only", korean, local_history_legacy_rel_path(drive, korean), Put::document, false},
      {"unsuffixed only", long_name, local_history_unsuffixed_rel_path(drive, long_name), Put::document, false},
      {"another file's in a shared folder", korean, local_history_legacy_rel_path(drive, korean),
       Put::other_files_document, false},
      {"a folder at the current path", korean, local_history_rel_path(drive, korean), Put::folder, false},
      {"a file where a folder would be", korean, local_history_rel_path(drive, korean), Put::file_as_parent, true},
      {"set aside for its size", korean, local_history_rel_path(drive, korean), Put::set_aside, true},
  };
  for (const auto& c : cases) {
    testing::TempFolder tmp;
    const fs::path at = c.where.empty() ? fs::path() : *history_rel_to_abs(tmp.path() / "History", c.where);
    switch (c.put) {
      case Put::nothing: break;
      case Put::document: put(at, doc_json(drive, c.file, "ev_1")); break;
      case Put::other_files_document: put(at, doc_json(drive, "다른.psd", "ev_1")); break;
      case Put::folder: fs::create_directories(at); break;
      case Put::file_as_parent:
        fs::create_directories(at.parent_path().parent_path());
        put(at.parent_path(), "not a folder");
        break;
      case Put::set_aside: put(at.parent_path() / "history.json.oversized.1.2", "{}"); break;
    }
    EXPECT_EQ(local_history_surely_absent(tmp.path(), drive, c.file), c.surely_absent) << c.name;
    auto doc = local_history_load(tmp.path(), drive, c.file);
    if (c.surely_absent) {
      ASSERT_FALSE(doc.ok()) << c.name;
      EXPECT_TRUE(local_history_is_absent(doc.error()) || doc.error().message == "local_history_json_too_large")
          << c.name << ": " << doc.error().message;
    }
  }
}

TEST_F(DocumentLoad, LoadedValuesAreClamped) {
  const std::string rel = local_history_rel_path("d", "f.txt");
  std::string tags;
  for (int i = 0; i < 200; ++i) tags += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  write_rel(rel, R"({"v":1,"driveId":"d","fileName":"f.txt","activeBranchId":"  ","versions":[)"
                 R"({"id":"e1","timestampMs":5,"reason":"   ","sizeBytes":2,"snapshotRel":"",)"
                 R"("summary":"   ","semanticOperations":["a",1],"tags":[)" +
                     tags + "]}]}");
  auto doc = local_history_load(root(), "d", "f.txt");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_FALSE(doc->active_branch_id.has_value());
  const auto& v = doc->versions.at(0);
  EXPECT_EQ(v.reason, "   ");  // required strings are not blanked
  EXPECT_FALSE(v.summary.has_value());
  EXPECT_FALSE(v.semantic_operations.has_value());
  ASSERT_EQ(v.tags.size(), 128u);
  EXPECT_EQ(v.tags.back(), "t127");
}

// A document of versions with every kind of value the clamp changes (or leaves): long
// and blank strings, long lists, records in lists, free values.
LocalHistory generated_document(uint32_t seed, size_t versions) {
  std::mt19937 rng(seed);
  const auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Around a cut, on and beside character boundaries; or short; or blank.
  const auto text = [&](size_t cut) {
    switch (below(4)) {
      case 0: return repeat("\xEA\xB0\x80", cut / 3 + below(3)) + repeat("a", below(3));
      case 1: return repeat("b", cut - 1 + below(3));
      case 2: return std::string(below(3), ' ');
      default: return "v" + std::to_string(below(1000));
    }
  };
  LocalHistory doc = new_local_history(text(8192), text(262144));
  if (below(2) == 0) doc.active_branch_id = text(8192);
  for (size_t n = below(3) == 0 ? 4100 : 0; n > 0; --n) doc.branches.push_back({"b" + std::to_string(n), "take"});
  for (size_t n = below(5); n > 0; --n) {
    doc.branches.push_back({text(8192), text(64), text(8192), std::nullopt, text(2048), std::nullopt});
  }
  doc.versions.resize(versions);
  for (LocalHistoryVersion& v : doc.versions) {
    v.id = below(8) == 0 ? text(8192) : "ev_" + std::to_string(below(1u << 30));
    v.timestamp_ms = below(1u << 30);
    v.reason = below(8) == 0 ? text(256) : "auto_saved";
    if (below(versions > 1000 ? 5000 : 4) != 0) continue;  // most as a long history holds them
    v.snapshot_rel = text(262144);
    v.note = text(65536);
    for (size_t n = below(3) == 0 ? 130 : below(3); n > 0; --n) v.tags.push_back(below(20) == 0 ? text(256) : "t");
    if (below(3) == 0) v.annotations.push_back({"ann_1", 5, text(10), {text(10)}});
    if (below(3) == 0) v.linked_assets = std::vector<LinkedAssetInfo>(260, {"p", text(256)});
    if (below(3) == 0) v.linked_assets = std::vector<LinkedAssetInfo>(1, {text(262144), text(256)});
    if (below(3) == 0) v.fonts_snapshot = std::vector<std::string>(below(3) == 0 ? 515 : 2, text(2048));
    if (below(3) == 0) v.source = text(64);
    if (below(3) == 0) v.storage = RecentItemStorage{"local", text(10), std::nullopt};
    for (size_t n = below(3); n > 0; --n) v.parent_ids.push_back(text(8192));
    if (below(2) == 0) v.branch_id = text(8192);
    if (below(2) == 0) v.summary = text(2048);
    if (below(3) == 0) v.milestone_title = text(2048);
    if (below(3) == 0) {
      v.semantic_operations = SemanticOperations{};
      for (size_t n = below(3); n > 0; --n) v.semantic_operations->push_back({{"opType", text(10)}});
    }
    if (below(3) == 0) v.cloud_upload_error = text(2048);
  }
  return doc;
}

// Without a journal each version is clamped as soon as it is read: the document is
// the one the clamp after the whole read gives, to the byte.
TEST_F(DocumentLoad, ClampingAsReadGivesTheDocumentClampedAfterTheRead) {
  const std::string rel = local_history_rel_path("d", "f.psd");
  for (uint32_t seed = 0; seed < 12; ++seed) {
    const size_t versions = seed == 0 ? kLocalHistoryMaxLoadedVersions + 3 : 40;
    const std::string text = kit::to_json_pretty(generated_document(seed, versions));
    write_rel(rel, text);
    auto slow = kit::read_json_text<LocalHistory>(text);
    ASSERT_TRUE(slow.ok()) << slow.error();
    local_history_clamp(*slow);
    auto loaded = local_history_load_rel(root(), rel);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->versions.size(), std::min(versions, kLocalHistoryMaxLoadedVersions));
    EXPECT_TRUE(*loaded == *slow) << "seed " << seed;
    EXPECT_EQ(kit::to_json_pretty(*loaded), kit::to_json_pretty(*slow)) << "seed " << seed;
  }
}

// The list is stored newest first: a document past the loader's bound keeps its newest
// versions and leaves out the oldest, so that a save past the bound is still read.
TEST_F(DocumentLoad, ADocumentPastTheBoundKeepsItsNewestVersions) {
  const std::string rel = local_history_rel_path("d", "f.psd");
  LocalHistory doc = new_local_history("d", "f.psd");
  const size_t count = kLocalHistoryMaxLoadedVersions + 3;
  doc.versions.resize(count);
  for (size_t i = 0; i < count; ++i) {
    doc.versions[i].id = "ev_" + std::to_string(count - i);
    doc.versions[i].timestamp_ms = 1000 * (count - i);
    doc.versions[i].reason = "auto_saved";
  }
  write_rel(rel, kit::to_json_pretty(doc));
  auto loaded = local_history_load_rel(root(), rel);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_EQ(loaded->versions.size(), kLocalHistoryMaxLoadedVersions);
  EXPECT_EQ(loaded->versions.front().id, "ev_" + std::to_string(count));
  EXPECT_EQ(loaded->versions.back().id, "ev_4");
}

// A document says it was read to the bound only when versions were left out: one
// that holds exactly as many as the loader keeps is whole, and is not read again
// whole nor written with a stored tail. Both the read and the clamp after a read say so.
// A text whose versions are more than their literal time keys (one written with an
// escape in its key) is still read to the bound, with the versions the oldest ones name.
TEST_F(DocumentLoad, OnlyADocumentPastTheBoundSaysItWasReadToIt) {
  const std::string rel = local_history_rel_path("d", "f.psd");
  struct Case {
    std::string name;
    size_t count;
    bool one_key_escaped;
    std::optional<std::vector<std::string>> named_past_bound;
  };
  const size_t bound = kLocalHistoryMaxLoadedVersions;
  const Case cases[] = {
      {"one under the bound", bound - 1, false, std::nullopt},
      {"the bound", bound, false, std::nullopt},
      {"one past the bound", bound + 1, false, std::vector<std::string>{}},
      // The oldest version names "ev_3", which is kept.
      {"one past the bound, a key escaped", bound + 1, true, std::vector<std::string>{"ev_3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHistory doc = new_local_history("d", "f.psd");
    doc.versions.resize(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      doc.versions[i].id = "ev_" + std::to_string(c.count - i);
      doc.versions[i].timestamp_ms = 1000 * (c.count - i);
      doc.versions[i].reason = "auto_saved";
    }
    if (c.named_past_bound && !c.named_past_bound->empty()) doc.versions.back().parent_ids = *c.named_past_bound;
    std::string text = kit::to_json_pretty(doc);
    if (c.one_key_escaped) {
      const size_t key = text.find("\"timestampMs\"");
      ASSERT_NE(key, std::string::npos);
      text.replace(key, std::string_view("\"timestampMs\"").size(), "\"timestamp\\u004ds\"");
    }
    write_rel(rel, text);
    auto loaded = local_history_load_rel(root(), rel);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->versions.size(), std::min(c.count, bound));
    EXPECT_EQ(loaded->loaded_at_bound, c.count > bound);
    EXPECT_EQ(loaded->ids_named_past_bound, c.named_past_bound);
    auto read = kit::read_json_text<LocalHistory>(text);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->versions.size(), c.count);
    local_history_clamp(*read);
    EXPECT_EQ(read->loaded_at_bound, c.count > bound);
    EXPECT_TRUE(*read == *loaded);
  }
}

TEST_F(DocumentLoad, VersionLookupAnswersTheRecordedSize) {
  write_rel(local_history_rel_path("d", "f.psd"), doc_json("d", "f.psd", "ev_1"));
  EXPECT_EQ(local_history_version_lookup(root(), "d", "f.psd", " ev_1 "), 42u);
  EXPECT_EQ(local_history_version_lookup(root(), "d", "f.psd", "ev_2"), std::nullopt);
  EXPECT_EQ(local_history_version_lookup(root(), "d", "f.psd", "  "), std::nullopt);
  EXPECT_EQ(local_history_version_lookup(root(), "d", "other.psd", "ev_1"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::history
