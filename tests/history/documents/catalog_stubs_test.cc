// Catalogue stubs: versions the archive activity catalogue lists for a file and its
// history document lacks, added from a real catalogue file.
#include "history/documents/catalog_stubs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "history/index/archive_catalog_file.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

const std::string kStubDrive = "drive_local_1";
const std::string kStubFile = "dir/caf\xC3\xA9.txt";     // "café" composed
// Other spellings of the same file (a decomposed twin or a backslashed name is
// another file).
const std::string kStubFileNfd = "/dir/caf\xC3\xA9.txt";
const std::string kStubFileBackslash = "dir/caf\xC3\xA9.txt/";

LocalHistoryVersion existing_version(std::string id, uint64_t ts) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "saved";
  return v;
}

std::vector<std::string> ids_after(const LocalHistory& doc, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < doc.versions.size(); ++i) out.push_back(doc.versions[i].id);
  return out;
}

class CatalogStubsTest : public ::testing::Test {
 protected:
  void SetUp() override { state_.root = tmp_.path(); }
  // Writes the catalogue by hand, as another process would have written it: as the
  // file's part (every entry in the one part, as names that hash alike would share
  // it), or as the whole file of an older data root, with no parts.
  void write_catalog(const std::map<std::string, std::vector<CatalogVersionStub>>& files, bool whole = false) {
    ArchiveActivityCatalog catalog;
    catalog.file_versions = files;
    fs::remove_all(tmp_.path() / "Metadata");
    const std::string rel = whole ? std::string(kArchiveActivityCatalogRel) : archive_catalog_part_rel(kStubDrive, kStubFile);
    auto written = write_file_atomic_at(tmp_.path() / rel, kit::to_json_pretty(catalog));
    ASSERT_TRUE(written.ok()) << written.error().message;
  }
  LocalHistory doc_with(std::vector<LocalHistoryVersion> versions) const {
    LocalHistory doc = new_local_history(kStubDrive, kStubFile);
    doc.versions = std::move(versions);
    return doc;
  }
  testing::TempFolder tmp_;
  AppState state_;
};

TEST_F(CatalogStubsTest, StubsTheDocumentLacksAreAddedNewestFirst) {
  const std::string exact = archive_catalog_file_key(kStubDrive, kStubFile);
  const std::string nfd = archive_catalog_file_key(kStubDrive, kStubFileNfd);
  const std::string backslash = archive_catalog_file_key(kStubDrive, kStubFileBackslash);
  const std::string other_file = archive_catalog_file_key(kStubDrive, "dir/other.txt");
  struct Case {
    const char* label;
    std::map<std::string, std::vector<CatalogVersionStub>> files;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"the exact key: one stub is already a version",
       {{exact, {{"ev_have", 5, false}, {"ev_new", 6, false}}}, {nfd, {{"ev_scan", 9, false}}}},
       {"ev_new"}},
      {"the exact key with an empty list: nothing, and no scan", {{exact, {}}, {nfd, {{"ev_scan", 9, false}}}}, {}},
      {"no exact key: the spellings of the same file, each id once",
       {{nfd, {{"ev_a", 10, false}, {"ev_twice", 30, false}}},
        {backslash, {{"ev_twice", 30, false}, {"ev_b", 20, false}, {"ev_have", 5, false}}},
        {other_file, {{"ev_other", 40, false}}},
        {std::string("no separator"), {{"ev_bare", 50, false}}}},
       {"ev_twice", "ev_b", "ev_a"}},
      {"no catalogue entry for the file", {{other_file, {{"ev_other", 40, false}}}}, {}},
      {"the exact key: one id twice, equal times in the catalogue's order",
       {{exact,
         {{"ev_late", 7, false}, {"ev_dup", 6, false}, {"ev_same_a", 8, false}, {"ev_have", 5, false},
          {"ev_dup", 9, true}, {"ev_same_b", 8, false}}}},
       {"ev_dup", "ev_same_a", "ev_same_b", "ev_late"}},
  };
  for (const bool whole : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (whole ? ", the whole file of an older data root" : ", the file's part"));
    write_catalog(c.files, whole);
    LocalHistory doc = doc_with({existing_version("ev_have", 5)});
    local_history_add_catalog_stubs(state_, doc);
    EXPECT_EQ(ids_after(doc, 1), c.added);
    EXPECT_EQ(doc.versions[0], existing_version("ev_have", 5));
  }
}

TEST_F(CatalogStubsTest, AStubVersionIsAPlaceholderPinnedWithNoteXWhenAnnotated) {
  write_catalog({{archive_catalog_file_key(kStubDrive, kStubFile), {{"ev_plain", 1, false}, {"ev_noted", 2, true}}}});
  LocalHistory doc = doc_with({});
  local_history_add_catalog_stubs(state_, doc);
  ASSERT_EQ(doc.versions.size(), 2u);

  LocalHistoryVersion noted;
  noted.id = "ev_noted";
  noted.timestamp_ms = 2;
  noted.source = "catalog_stub";
  noted.branch_id = "main";
  noted.commit_kind = "snapshot";
  noted.semantic_mode = "none";
  noted.pinned = true;
  noted.note = "x";
  EXPECT_EQ(doc.versions[0], noted);  // every other field empty or absent

  LocalHistoryVersion plain = noted;
  plain.id = "ev_plain";
  plain.timestamp_ms = 1;
  plain.pinned = false;
  plain.note = "";
  EXPECT_EQ(doc.versions[1], plain);
}

TEST_F(CatalogStubsTest, AnUnreadableCatalogueAddsNothing) {
  // The catalogue's folder is a file: the catalogue cannot be examined.
  testing::put(tmp_.path() / "Metadata", "not a folder");
  LocalHistory doc = doc_with({existing_version("ev_have", 5)});
  const LocalHistory before = doc;
  local_history_add_catalog_stubs(state_, doc);
  EXPECT_EQ(doc, before);

  // One that does not parse is moved aside: nothing is added, and its bytes are kept.
  fs::remove(tmp_.path() / "Metadata");
  const fs::path part = tmp_.path() / archive_catalog_part_rel(kStubDrive, kStubFile);
  testing::put(part, "{\"fileVersions\":");
  local_history_add_catalog_stubs(state_, doc);
  EXPECT_EQ(doc, before);
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(part.parent_path())) {
    kept += e.path().filename().string().starts_with(part.filename().string() + ".corrupt.") ? 1 : 0;
  }
  EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace kelvo::history
