// One version against the query: the words of its search text (its fields, the Korean
// labels of branches, kinds and states, the file and drive facts), the drive-name rule
// and the whole-query rule.
#include "search/version_search_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "search_time_zone.h"

namespace kelvo::testing {
namespace {

using history::LocalHistoryVersion;
using search::VersionSearchFacts;

// A version with little more than an id, a time and a reason, so that a word found in a test can
// be traced to the field the test sets.
LocalHistoryVersion matched_version(std::string id = "v1") {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = 1'700'000'000'000;
  v.reason = "saved";
  return v;
}

VersionSearchFacts poster_facts() {
  VersionSearchFacts facts;
  facts.file_name = "Art/Poster.PSD";
  facts.drive_id = "drive_local_1";
  return facts;
}

// Splits the search text at line breaks, the separator between its words. Empty pieces are kept,
// so a blank field that slipped into the text would show up as an extra empty word and fail the
// comparison.
std::vector<std::string> haystack_words(const LocalHistoryVersion& v, const VersionSearchFacts& facts) {
  std::vector<std::string> words;
  const std::string text = search::version_search_haystack(v, facts);
  size_t from = 0;
  while (from <= text.size()) {
    const size_t at = text.find('\n', from);
    words.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return words;
}

// Parses the text as a user's query, with quotes, markers and several terms, using the version's
// own default timestamp as the present.
bool query_matches(const LocalHistoryVersion& v, const VersionSearchFacts& facts, const std::string& text) {
  return search::version_matches_query(v, facts, search::parse_version_search_query(text, 1'700'000'000'000));
}

TEST(VersionSearchMatchTest, ThePlainVersionsWordsInOrder) {
  LocalHistoryVersion v = matched_version("V-Upper");
  v.note = "  Color Fix ";
  // The tags form one word joined by spaces, and the blank tag stays in it: "warm", a space, the
  // blank tag, a space and "final" give the three spaces expected below.
  v.tags = {"Warm", " ", "Final"};
  v.reason_label = "My Label";
  v.snapshot_rel = "History/local/d/f/snap.psd";
  // The backslash is a separator too: the path gives both its whole text and the last part,
  // "t1.png".
  v.thumb_rel = "thumbs\\T1.png";
  v.parent_ids = {"p1"};
  v.storage_pool_id = "pool_b";
  // The whole list is compared, so a new word, a lost one or a changed order fails here. The
  // snapshot path makes the version restorable, which adds the six words from "복구본" to "보호".
  EXPECT_EQ(haystack_words(v, poster_facts()),
            (std::vector<std::string>{"drive_local_1", "saved", "파일 저장", "my label", "color fix", "warm   final",
                                      "v-upper", "art/poster.psd", "p1", "pool_b", "복구본", "복구가능", "복구 가능",
                                      "restorable", "recoverable", "보호", "history/local/d/f/snap.psd", "snap.psd",
                                      "thumbs\\t1.png", "t1.png"}));
}

TEST(VersionSearchMatchTest, IdsAndTextsComeFirstAndStorageAfterTheParents) {
  LocalHistoryVersion v = matched_version("v9");
  // A blank reason gives no word of its own, but its label is still added as "기타".
  v.reason = "  ";
  v.cloud_version_id = "CV-1";
  v.summary = "Sum";
  v.change_summary = " ";
  v.milestone_title = "Print";
  v.branch_id = "Dev";
  v.commit_kind = "snapshot";
  v.source = "local";
  v.semantic_mode = "none";
  v.risk_detail = "Large";
  v.storage = history::RecentItemStorage{"cloud", std::string("Dev-7"), std::string("hot")};
  VersionSearchFacts facts = poster_facts();
  facts.stable_file_id = "SF-1";
  // The blank change summary leaves no empty word, and "snapshot", "local" and "none" appear
  // without a Korean label. The version counts as restorable although it has no snapshot path.
  EXPECT_EQ(haystack_words(v, facts),
            (std::vector<std::string>{"cv-1", "sf-1", "drive_local_1", "sum", "print", "dev", "snapshot", "local",
                                      "none", "기타", "v9", "large", "art/poster.psd", "cloud", "dev-7", "hot",
                                      "복구본", "복구가능", "복구 가능", "restorable", "recoverable", "보호"}));
}

TEST(VersionSearchMatchTest, LabelsOfBranchesKindsAndStates) {
  LocalHistoryVersion take = matched_version();
  // The label of a take ends in the last four characters of its id, here "cdef" from
  // "poster-abcdef".
  take.branch_id = "take/poster-abcdef";
  take.commit_kind = " Inject ";
  take.semantic_mode = "adapter";
  // Two parents remain once the blank one is left out, which is enough for the branch merge label
  // "분기 병합".
  take.parent_ids = {"a", " ", "b"};
  take.is_milestone = true;
  VersionSearchFacts facts = poster_facts();
  facts.branch_type = "take";
  const std::string text = search::version_search_haystack(take, facts);
  // The line breaks around a word make the search hit a whole word. Without them "작업안" would also
  // be found inside "작업안 cdef".
  for (const char* word : {"\n작업안 cdef\n", "\n가져와 반영\n", "\n분기 병합\n", "\n레이어 힌트\n", "\ntake\n작업안\n",
                           "\nmilestone\n마일스톤\n", "\n기록만"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
  }

  LocalHistoryVersion merge = matched_version();
  // With nothing after the slash there is no suffix to show, so the label is the general "실험 흐름".
  merge.branch_id = "experiment/";
  merge.commit_kind = "MERGE";
  merge.parent_ids = {"a", "b"};
  merge.semantic_mode = "full";
  const std::string merged = search::version_search_haystack(merge, poster_facts());
  EXPECT_NE(merged.find("\n실험 흐름\n"), std::string::npos);
  EXPECT_NE(merged.find("\n합쳐짐\n"), std::string::npos);
  EXPECT_NE(merged.find("\n구조 추적\n"), std::string::npos);
  EXPECT_EQ(merged.find("분기 병합"), std::string::npos) << "a merge is not labelled as a branch merge";

  // A branch id whose label is itself adds nothing; an experiment of four characters or
  // fewer keeps its whole suffix; another branch type is "작업".
  LocalHistoryVersion dev = matched_version();
  dev.branch_id = " dev ";
  facts.branch_type = "sketch";
  // Fixed positions are used because the word after "dev" must be the branch type; a repeated
  // label would push "sketch" to position 3.
  EXPECT_EQ(haystack_words(dev, facts)[1], "dev");
  EXPECT_EQ(haystack_words(dev, facts)[2], "sketch");
  EXPECT_EQ(haystack_words(dev, facts)[3], "작업");
  dev.branch_id = "experiment/ab";
  EXPECT_NE(search::version_search_haystack(dev, facts).find("\n실험 ab\n"), std::string::npos);
}

TEST(VersionSearchMatchTest, FormatHintsAdapterLabelsAssetsAndFonts) {
  LocalHistoryVersion v = matched_version();
  // The operation type is matched after trimming and without case. "TEXT" gives "text" and its
  // Korean label, "csv" gives one word, the second "text" is not repeated, and the last entry is
  // skipped because it is not an object.
  v.semantic_operations = history::SemanticOperations{
      nlohmann::json{{"opType", " Structured_Data_Hint "}, {"format", "TEXT"}},
      nlohmann::json{{"opType", "structured_data_hint"}, {"format", "csv"}},
      nlohmann::json{{"opType", "structured_data_hint"}, {"format", "text"}},
      nlohmann::json{{"opType", "layer_change"}, {"label", "Layer Moved"}},
      nlohmann::json{{"opType", "text_change"}, {"label", "Title Edited"}},
      nlohmann::json("not an object")};
  v.linked_assets = std::vector<history::LinkedAssetInfo>{{"Links/Logo.AI", std::nullopt}};
  v.fonts_snapshot = std::vector<std::string>{"Noto Sans KR"};
  const std::string text = search::version_search_haystack(v, poster_facts());
  EXPECT_NE(text.find("\n포맷 힌트\ntext\n텍스트\ncsv\nlayer moved\ntitle edited\n"), std::string::npos) << text;
  // A linked asset gives its path alone, without the separate file name that snapshot and
  // thumbnail paths add.
  EXPECT_TRUE(text.ends_with("\n기록만\nlinks/logo.ai\nnoto sans kr")) << text;
}

TEST(VersionSearchMatchTest, RestorableOnAWebdavDriveUnlessFromTheCloud) {
  LocalHistoryVersion v = matched_version();
  v.size_bytes = 10;
  VersionSearchFacts facts = poster_facts();
  EXPECT_TRUE(query_matches(v, facts, "기록만"));
  // The version itself stays the same, so the drive type alone turns it from "기록만" into a
  // restorable one.
  facts.drive_is_webdav = true;
  EXPECT_TRUE(query_matches(v, facts, "restorable"));
  // A cloud version is not restorable through the drive type. It becomes so again below, when it
  // has a cloud version id.
  v.source = "cloud";
  EXPECT_TRUE(query_matches(v, facts, "기록만"));
  v.cloud_version_id = "cv_9";
  EXPECT_TRUE(query_matches(v, facts, "복구본 cv_9"));
}

TEST(VersionSearchMatchTest, APinnedMainVersionAnswersToItsLabels) {
  LocalHistoryVersion v = matched_version();
  v.pinned = true;
  v.branch_id = "main";
  const VersionSearchFacts facts = poster_facts();
  EXPECT_TRUE(query_matches(v, facts, "고정"));
  // The quotes keep the two words together as one term, which is the label of the main branch.
  EXPECT_TRUE(query_matches(v, facts, "\"기본 흐름\""));
  EXPECT_TRUE(query_matches(v, facts, "MAIN"));
  EXPECT_TRUE(query_matches(v, facts, "psd")) << "the file name is searched";
  EXPECT_FALSE(query_matches(v, facts, "고정 nowhere")) << "every term must match";
}

TEST(VersionSearchMatchTest, TheDriveNameMatchesWholeOrByTheStartOfAWord) {
  LocalHistoryVersion v = matched_version();
  VersionSearchFacts facts = poster_facts();
  // The words of this name start after a space, a hyphen, an underscore or a slash. The name is
  // not part of the ordinary search text, where any substring matches, or "otos" and "am ph" would
  // be found.
  facts.drive_name = "Team Photos-Archive_2024/Final";
  struct Case {
    const char* term;
    bool matches;
  };
  // "team photos" fails although the name begins with it, because it is neither the whole name nor
  // the start of a single word.
  for (const Case& c : std::vector<Case>{{"pho", true},
                                         {"TEAM PHOTOS-archive_2024/final", true},
                                         {"arch", true},
                                         {"2024", true},
                                         {"fin", true},
                                         {"am ph", false},
                                         {"otos", false},
                                         {"team photos", false}}) {
    EXPECT_EQ(search::match_version_search(v, facts, c.term), c.matches) << c.term;
  }
  // The quoted phrase matches a name equal to it.
  facts.drive_name = "Team Photos";
  EXPECT_TRUE(query_matches(v, facts, "\"team photos\""));
  EXPECT_FALSE(query_matches(v, facts, "\"am ph\""));
  facts.drive_name = std::nullopt;
  // Without a drive name "pho" finds nothing, so the earlier match did not come from the file name
  // or another field.
  EXPECT_FALSE(query_matches(v, facts, "pho"));
}

TEST(VersionSearchMatchTest, MarkersAskForNonBlankNotesAndTags) {
  LocalHistoryVersion v = matched_version();
  v.tags = {"  "};
  // U+3000 is the ideographic space. The note has to count as blank, which a check for ASCII
  // spaces alone would miss.
  v.note = " \u3000 ";
  const VersionSearchFacts facts = poster_facts();
  EXPECT_FALSE(query_matches(v, facts, "#tag"));
  EXPECT_FALSE(query_matches(v, facts, "#memo"));
  // One tag with text is enough, even next to a blank one. The Korean markers below ask for the
  // same as "#tag" and "#memo".
  v.tags = {" ", "x"};
  v.note = "n";
  EXPECT_TRUE(query_matches(v, facts, "#태그 #메모"));
  EXPECT_TRUE(query_matches(v, facts, "")) << "no terms: every version";
}

TEST(VersionSearchMatchTest, EveryDateTermMustHold) {
  // Date terms are read in the local time zone, so the zone is set for the length of this test and
  // must be in place before a query is parsed.
  ScopedTimeZone zone("Asia/Seoul");
  LocalHistoryVersion v = matched_version();
  v.timestamp_ms = static_cast<uint64_t>(seoul_ms(2024, 2, 10, 12));
  const VersionSearchFacts facts = poster_facts();
  EXPECT_TRUE(query_matches(v, facts, "2024 2024-02"));
  // The year holds but the month does not. Date terms narrow each other and are not alternatives.
  EXPECT_FALSE(query_matches(v, facts, "2024 2024-03"));
  EXPECT_TRUE(query_matches(v, facts, "2024-02-10 poster"));
  // The same instant is 14:59:59.500 in UTC, hours before the year ends there, so the result below
  // depends on the Seoul zone.
  v.timestamp_ms = static_cast<uint64_t>(seoul_ms(2024, 12, 31, 23, 59, 59)) + 500;
  EXPECT_FALSE(query_matches(v, facts, "2024")) << "the year ends at 23:59:59.000";
}

}  // namespace
}  // namespace kelvo::testing
