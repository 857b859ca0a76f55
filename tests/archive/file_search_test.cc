// The file search on a real archive: name ranking and paging, annotation hits with
// their extracts, letter case, hostile query text and the page's JSON.
#include "archive/file_search.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive_query_fixture.h"

namespace kelvo::archive {
namespace {

using history::LocalHistoryVersion;
using kelvo::testing::kArchiveDay0Ms;

// The two fields that show which files were found and why. The defaulted equality lets whole
// vectors of hits be compared in one expectation.
struct FileHitSummary {
  std::string file_name;
  std::string match_kind;
  bool operator==(const FileHitSummary&) const = default;
};

// GoogleTest prints through this operator when a comparison fails; without it the hits would show
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const FileHitSummary& hit) {
  return os << hit.file_name << " (" << hit.match_kind << ")";
}

// Keeps the order of the page, so comparing the result checks the ranking as well as the set of
// files.
std::vector<FileHitSummary> file_hit_summaries(const HistoryFileSearchPage& page) {
  std::vector<FileHitSummary> out;
  for (const auto& hit : page.hits) out.push_back({hit.file_name, hit.match_kind});
  return out;
}

class FileSearchTest : public kelvo::testing::ArchiveQueryTest {
 protected:
  // A failed search is recorded as a test failure and then read as an empty page, so the caller
  // goes on without touching a missing value. The error text is only evaluated when the
  // expectation fails.
  HistoryFileSearchPage find(std::string_view query, uint32_t limit = 40, uint32_t offset = 0) {
    auto page = timeline_archive_search_files(state_, query, limit, offset);
    EXPECT_TRUE(page.ok()) << page.error().message;
    return page.ok() ? *page : HistoryFileSearchPage{};
  }

  // The version id is derived from the name, so files with different names get different ids on
  // the one shared drive.
  void archive_file(const std::string& name, int64_t ts_ms, std::string note = {}) {
    auto v = archive_version("v_" + name, ts_ms);
    v.note = std::move(note);
    archive_one("drive_local_1", name, v);
  }
};

// The match kind sorts before the time: "a/logo/old.psd" is the newest of the three but comes
// last, as only its folder matches. Within one kind the newer file leads, so +2 stands before +1.
TEST_F(FileSearchTest, RanksTheLogoFilesByHowTheirNamesMatch) {
  archive_file("a/Logo.psd", kArchiveDay0Ms + 1);
  archive_file("Logo final.psd", kArchiveDay0Ms + 2);
  archive_file("a/logo/old.psd", kArchiveDay0Ms + 3);

  EXPECT_EQ(file_hit_summaries(find("LOGO.PSD")), (std::vector<FileHitSummary>{{"a/Logo.psd", "nameExact"}}));
  EXPECT_EQ(file_hit_summaries(find("logo")), (std::vector<FileHitSummary>{{"Logo final.psd", "namePrefix"},
                                                              {"a/Logo.psd", "namePrefix"},
                                                              {"a/logo/old.psd", "pathContains"}}));
  EXPECT_EQ(file_hit_summaries(find("  final ")), (std::vector<FileHitSummary>{{"Logo final.psd", "nameContains"}}));
}

// A name hit says when its newest version's file was saved, when the archive keeps it.
TEST_F(FileSearchTest, ANameHitCarriesTheSaveTimeOfItsNewestVersion) {
  auto older = archive_version("p_1", kArchiveDay0Ms + 10);
  older.saved_at_ms = kArchiveDay0Ms + 1;
  auto newest = archive_version("p_2", kArchiveDay0Ms + 20);
  newest.saved_at_ms = kArchiveDay0Ms + 15;
  archive_versions("drive_local_1", "poster.psd", {older, newest});
  archive_file("poster old.psd", kArchiveDay0Ms + 30);  // recorded before save times were kept

  const auto page = find("poster");
  ASSERT_EQ(page.hits.size(), 2u);
  EXPECT_EQ(page.hits[0].file_name, "poster old.psd");
  // Zero stands for a save time that was not recorded. The file still ranks by its version
  // timestamp, +30 against +20.
  EXPECT_EQ(page.hits[0].last_saved_at_ms, 0u);
  EXPECT_EQ(page.hits[1].latest_version_id, "p_2");
  EXPECT_EQ(page.hits[1].last_timestamp_ms, static_cast<uint64_t>(kArchiveDay0Ms + 20));
  EXPECT_EQ(page.hits[1].last_saved_at_ms, static_cast<uint64_t>(kArchiveDay0Ms + 15));
}

// Kind and timestamp are equal here, so the name decides. The bytes are compared without case
// folding: "B" (0x42) sorts before "b" (0x62), and that before "c".
TEST_F(FileSearchTest, BreaksTiesByTheStoredNameBytes) {
  archive_file("b/Logo.psd", kArchiveDay0Ms);
  archive_file("B/logo.psd", kArchiveDay0Ms);
  archive_file("c\\LOGO.psd", kArchiveDay0Ms);
  EXPECT_EQ(file_hit_summaries(find("logo.psd")), (std::vector<FileHitSummary>{{"B/logo.psd", "nameExact"},
                                                                  {"b/Logo.psd", "nameExact"},
                                                                  {"c\\LOGO.psd", "nameExact"}}));
}

TEST_F(FileSearchTest, AddsAnnotationHitsWithTheirExtractAfterTheNameHits) {
  auto approved = archive_version("p_approved", kArchiveDay0Ms + 10);
  approved.note = "Final  logo\n\tcolours approved";
  auto newest = archive_version("p_newest", kArchiveDay0Ms + 20);
  auto tagged = archive_version("p_tagged", kArchiveDay0Ms + 5);
  tagged.tags = {"Client review", "final"};
  archive_versions("drive_local_1", "poster.psd", {approved, newest, tagged});
  auto handoff = archive_version("r_1", kArchiveDay0Ms + 30);
  handoff.reason_label = "Logo handoff";
  archive_one("drive_local_1", "brief.docx", handoff);
  auto named = archive_version("n_1", kArchiveDay0Ms + 40);
  named.note = "logo note on a file found by name";
  archive_one("drive_local_1", "a/Logo.psd", named);
  auto tags_only = archive_version("t_1", kArchiveDay0Ms + 1);
  tags_only.tags = {"Client review", "final"};
  archive_one("drive_local_1", "tags.psd", tags_only);
  // The opening bracket makes this note look like a stored tag list. It does not parse, so the
  // file is still a hit but its extract is empty.
  auto not_a_list = archive_version("j_1", kArchiveDay0Ms + 2);
  not_a_list.note = "[logo draft";
  archive_one("drive_local_1", "bracket.psd", not_a_list);

  // The limit of 1 counts name hits only, so three annotation hits still follow, ordered by their
  // newest matching version: +30, +10, +2. "a/Logo.psd" also matches by its note but is listed
  // once, under its name. With no second name hit, there are no more pages.
  const auto page = find("logo", 1);
  EXPECT_EQ(file_hit_summaries(page), (std::vector<FileHitSummary>{{"a/Logo.psd", "namePrefix"},
                                                      {"brief.docx", "note"},
                                                      {"poster.psd", "note"},
                                                      {"bracket.psd", "note"}}));
  EXPECT_FALSE(page.has_more);
  ASSERT_EQ(page.hits.size(), 4u);
  EXPECT_EQ(page.hits[1].match_snippet, "Logo handoff");
  const auto& poster = page.hits[2];
  EXPECT_EQ(poster.match_snippet, "Final logo colours approved");
  EXPECT_EQ(poster.version_count, 1u);                 // the matching versions only
  EXPECT_EQ(poster.latest_version_id, "p_newest");     // over all its versions
  // The time belongs to the newest matching version, +10, while the id above belongs to the newest
  // version of all, saved at +20 without any annotation.
  EXPECT_EQ(poster.last_timestamp_ms, static_cast<uint64_t>(kArchiveDay0Ms + 10));
  EXPECT_EQ(page.hits[3].match_snippet, "");

  // A note outranks tags of the same file; a tag list gives its matching entry.
  const auto finals = find("FINAL");
  ASSERT_EQ(file_hit_summaries(finals), (std::vector<FileHitSummary>{{"poster.psd", "note"}, {"tags.psd", "note"}}));
  EXPECT_EQ(finals.hits[0].match_snippet, "Final logo colours approved");
  EXPECT_EQ(finals.hits[1].match_snippet, "final");
  const auto review = find("view");
  // Only tags hold "view", yet the kind is still "note": notes, reason labels and tags share it.
  // The files sort by their tagged versions, +5 before +1.
  ASSERT_EQ(file_hit_summaries(review), (std::vector<FileHitSummary>{{"poster.psd", "note"}, {"tags.psd", "note"}}));
  EXPECT_EQ(review.hits[1].match_snippet, "Client review");
}

TEST_F(FileSearchTest, PagesNameHitsAndCapsAnnotationHitsAtTwelve) {
  // Name hits lie at +0 to +84 and note hits at +1000 to +1014, so the notes are newer and can
  // only come second because of their kind.
  for (int i = 0; i < 85; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "deadline_%02d.psd", i);
    archive_file(name, kArchiveDay0Ms + i);
  }
  for (int i = 0; i < 15; ++i) archive_file("n" + std::to_string(i) + ".psd", kArchiveDay0Ms + 1000 + i, "deadline moved");

  // Two name hits plus the cap of twelve make 14. The notes run from n14 down to n3; n2, n1 and n0
  // are dropped.
  const auto first = find("deadline", 2);
  ASSERT_EQ(first.hits.size(), 14u);
  EXPECT_EQ(first.hits[0].file_name, "deadline_84.psd");
  EXPECT_EQ(first.hits[1].file_name, "deadline_83.psd");
  EXPECT_EQ(first.hits[2].file_name, "n14.psd");
  EXPECT_EQ(first.hits[13].file_name, "n3.psd");
  EXPECT_TRUE(first.has_more);

  // The offset counts name hits alone, and annotation hits appear only on the page at offset 0, so
  // paging on does not repeat them.
  const auto later = find("deadline", 2, 2);
  EXPECT_EQ(file_hit_summaries(later), (std::vector<FileHitSummary>{{"deadline_82.psd", "namePrefix"},
                                                       {"deadline_81.psd", "namePrefix"}}));
  EXPECT_TRUE(later.has_more);
  const auto last = find("deadline", 10, 80);
  EXPECT_EQ(last.hits.size(), 5u);
  EXPECT_FALSE(last.has_more);
  const auto beyond = find("deadline", 10, 85);
  EXPECT_TRUE(beyond.hits.empty());
  EXPECT_FALSE(beyond.has_more);

  // The limit is held between 1 and 80: 0 acts as 1, and 500 as 80, which leaves 5 of the 85 name
  // hits for a further page.
  const auto zero = find("deadline", 0);
  EXPECT_EQ(zero.hits.size(), 1u + 12u);
  const auto huge = find("deadline", 500);
  EXPECT_EQ(huge.hits.size(), 80u + 12u);
  EXPECT_TRUE(huge.has_more);
}

TEST_F(FileSearchTest, FoldsOnlyAsciiInTheDatabaseSoUpperCaseQueriesFindBothForms) {
  archive_file("ÄRGER.psd", kArchiveDay0Ms + 1);
  archive_file("ärger2.psd", kArchiveDay0Ms + 2);
  // The upper-case query also finds the lower-case name, but the lower-case query below does not
  // find "ÄRGER.psd", as the database leaves "Ä" and "ä" distinct.
  EXPECT_EQ(file_hit_summaries(find("ÄRGER")), (std::vector<FileHitSummary>{{"ärger2.psd", "namePrefix"},
                                                               {"ÄRGER.psd", "namePrefix"}}));
  EXPECT_EQ(file_hit_summaries(find("ärger")), (std::vector<FileHitSummary>{{"ärger2.psd", "namePrefix"}}));
}

TEST_F(FileSearchTest, HostileQueryTextIsPlainText) {
  archive_file("100%_done.psd", kArchiveDay0Ms + 1, "it's \"quoted\"");
  archive_file("plain.psd", kArchiveDay0Ms + 2, "nothing special");
  // In a LIKE pattern "%" and "_" are wildcards: unescaped, "%" would return both files and "p%"
  // would find "plain.psd". Quotes must not end the SQL text either. The strings with a NUL are
  // built with an explicit length, since a plain literal would stop at the NUL and search for
  // "plain".
  const std::pair<std::string, std::vector<FileHitSummary>> cases[] = {
      {"%_", {{"100%_done.psd", "nameContains"}}},
      {"%", {{"100%_done.psd", "nameContains"}}},
      {"_", {{"100%_done.psd", "nameContains"}}},
      {"p%", {}},
      {"'", {{"100%_done.psd", "note"}}},
      {"\"quoted\"", {{"100%_done.psd", "note"}}},
      {"') OR 1=1 --", {}},
      {"\" OR \"\"=\"", {}},
      {std::string("plain\0", 6), {}},
      {std::string("\0", 1), {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(file_hit_summaries(find(query)), expected) << query;
  // Shows that "plain.psd" can be found, so the empty results above come from the query text.
  EXPECT_EQ(file_hit_summaries(find("plain")), (std::vector<FileHitSummary>{{"plain.psd", "namePrefix"}}));
}

TEST_F(FileSearchTest, NamesDrivesFromTheArchiveOrTheRegistryAndWritesCompactJson) {
  register_drives({{"drive_named", " Studio "}});
  // A name stored with the archived file wins over the registry, so one drive id can show two
  // names. Without a stored name the registry's is used, trimmed from " Studio " to "Studio"; a
  // drive known to neither has none.
  archive_versions("drive_named", "x/cover.psd", {archive_version("c1", kArchiveDay0Ms)});
  archive_versions("drive_named", "y/cover.psd", {archive_version("c2", kArchiveDay0Ms - 1)}, "Archived");
  archive_versions("drive_gone", "z/cover.psd", {archive_version("c3", kArchiveDay0Ms - 2)});
  const auto page = find("cover.psd");
  ASSERT_EQ(page.hits.size(), 3u);
  EXPECT_EQ(page.hits[0].drive_name, "Studio");
  EXPECT_EQ(page.hits[1].drive_name, "Archived");
  EXPECT_EQ(page.hits[2].drive_name, std::nullopt);
  // Absent values are left out instead of written as null: the third hit has no driveName key. The
  // falling timestamps fix the order of the three equal matches.
  EXPECT_EQ(serialize_file_search_page(page),
            R"({"hits":[{"driveId":"drive_named","driveName":"Studio","fileName":"x/cover.psd",)"
            R"("lastTimestampMs":1741478400000,"versionCount":1,"matchKind":"nameExact","latestVersionId":"c1"},)"
            R"({"driveId":"drive_named","driveName":"Archived","fileName":"y/cover.psd",)"
            R"("lastTimestampMs":1741478399999,"versionCount":1,"matchKind":"nameExact","latestVersionId":"c2"},)"
            R"({"driveId":"drive_gone","fileName":"z/cover.psd","lastTimestampMs":1741478399998,)"
            R"("versionCount":1,"matchKind":"nameExact","latestVersionId":"c3"}],"hasMore":false})");
}

TEST_F(FileSearchTest, ABlankQueryOrAnEmptyArchiveAnswersAnEmptyPage) {
  const auto blank = find(" \t\n");
  EXPECT_TRUE(blank.hits.empty());
  EXPECT_FALSE(blank.has_more);
  // The blank query is answered without creating the database file. This has to be checked before
  // the next search, so that it speaks for the blank query alone.
  EXPECT_FALSE(std::filesystem::exists(state_.root / "Metadata" / "timeline_archive.db"));
  const auto empty = find("logo");
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_EQ(serialize_file_search_page(empty), R"({"hits":[],"hasMore":false})");
}

}  // namespace
}  // namespace kelvo::archive
