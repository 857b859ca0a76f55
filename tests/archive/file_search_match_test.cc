// The file search's ranking of names, its annotation extracts and its case-blind
// containment test.
#include "archive/file_search_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvo::archive {
namespace {

// A lower rank is a better match: 0 when the query equals the last path segment, 1 when it starts
// that segment, 2 when it sits inside it, 3 when only the whole path holds it. In "a/logo/old.psd"
// the last segment is "old.psd", so "logo" gets 3.
TEST(FileNameMatchRank, RanksTheLastSegmentBeforeThePath) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<int> rank;
  };
  // Slash and backslash both split segments and match each other. A trailing slash leaves an empty
  // last segment, so "folder/" gets 3 and not 1.
  const Case cases[] = {
      {"a/Logo.psd", "LOGO.PSD", 0},
      {"a/Logo.psd", "  logo.psd\t", 0},
      {"Logo final.psd", "LOGO.PSD", std::nullopt},
      {"a/logo/old.psd", "LOGO.PSD", std::nullopt},
      {"a/Logo.psd", "logo", 1},
      {"Logo final.psd", "logo", 1},
      {"a/logo/old.psd", "logo", 3},
      {"poster/Final Logo.psd", "logo", 2},
      {"a\\b\\Logo.psd", "logo.psd", 0},
      {"a\\b\\Logo.psd", "b/logo", 3},
      {"작업/포스터 최종.PSD", "최종.psd", 2},
      {"ÄRGER/Über.psd", "über", 1},
      {"folder/", "folder", 3},
      {"a/Logo.psd", "   ", std::nullopt},
      {"", "logo", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_match_rank(c.name, c.query), c.rank) << c.name << " / " << c.query;
}

TEST(SearchMatchSnippet, TakesTheMatchingTagOfAStoredTagList) {
  EXPECT_EQ(search_match_snippet(R"(["Client review","final"])", "FINAL"), "final");
  EXPECT_EQ(search_match_snippet(R"(["Client review","final"])", "view"), "Client review");
  EXPECT_EQ(search_match_snippet(R"(["Client review","final"])", "absent"), "");
  // Text that opens with a bracket but does not parse gives no extract, though it holds the query.
  // A list of numbers has no text entry to give.
  EXPECT_EQ(search_match_snippet("[not a list", "list"), "");
  EXPECT_EQ(search_match_snippet("[1, 2]", "1"), "");
}

TEST(SearchMatchSnippet, FoldsWhiteSpaceAndCutsAtEightyCharacters) {
  EXPECT_EQ(search_match_snippet("  word\t\tand\n\n  more  words ", "word"), "word and more words");
  const std::string eighty(80, 'x');
  EXPECT_EQ(search_match_snippet(eighty, "x"), eighty);
  // The ellipsis comes on top of the 80 characters kept; text of exactly 80 gets none.
  EXPECT_EQ(search_match_snippet(std::string(100, 'x'), "x"), eighty + "\u2026");
  // Characters, not bytes: 81 Hangul syllables are cut to 80 of them.
  std::string hangul;
  for (int i = 0; i < 81; ++i) hangul += "메";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "메";
  EXPECT_EQ(search_match_snippet(hangul, "메"), expected + "\u2026");
  EXPECT_EQ(search_match_snippet(" \n\t ", "x"), "");
}

TEST(ContainsIgnoringCase, FoldsBothSidesAndRefusesABlankQuery) {
  EXPECT_TRUE(contains_ignoring_case("Client Review", " REVIEW "));
  EXPECT_TRUE(contains_ignoring_case("ÉTÉ", "été"));
  // Trimming leaves an empty query, which a plain substring test would find in every text.
  EXPECT_FALSE(contains_ignoring_case("anything", "  "));
  EXPECT_FALSE(contains_ignoring_case("logo", "logos"));
}

}  // namespace
}  // namespace kelvo::archive
