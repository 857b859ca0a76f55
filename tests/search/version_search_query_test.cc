// The query language of the version search: splitting into terms, the markers, the
// absolute and relative date forms in local time, and the archive's filter.
#include "search/version_search_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/period_keys.h"
#include "search_time_zone.h"

namespace kelvo::testing {
namespace {

using search::VersionSearchTerm;
using search::VersionSearchTermKind;
using Kind = VersionSearchTermKind;

// Checks how search text becomes terms, how a single date word becomes a range, and how the terms
// become archive parameters. Each test first sets a ScopedTimeZone and passes the current time as
// an argument, so the expected instants do not hang on the machine's zone or clock. term_summary
// flattens the parsed terms into strings for whole-query comparisons, while the range tests
// compare exact milliseconds. Both ends of a range are inclusive. A day ends 24 hours less one
// millisecond after its midnight, but a month or a year ends at 23:59:59 exactly.
constexpr int64_t kQueryDayMs = 86'400'000;
// Thursday 2026-01-15 10:00 in Seoul.
const int64_t kJanuaryNow = seoul_ms(2026, 1, 15, 10);

// The kinds and texts of the terms, as "kind:text" (dates as "date").
std::vector<std::string> term_summary(std::string_view text, int64_t now = kJanuaryNow) {
  std::vector<std::string> out;
  for (const VersionSearchTerm& t : search::parse_version_search_query(text, now)) {
    // There is no default branch, so a kind added to the enum would push nothing here and show up
    // as a list that is too short.
    switch (t.kind) {
      case Kind::text: out.push_back("text:" + t.text); break;
      case Kind::quoted_text: out.push_back("quoted:" + t.text); break;
      case Kind::date_range: out.push_back("date"); break;
      case Kind::has_note: out.push_back("note"); break;
      case Kind::has_tags: out.push_back("tags"); break;
    }
  }
  return out;
}

struct SplitCase {
  std::string text;
  std::vector<std::string> terms;
};

// Order and duplicates are kept. A quote opens a quoted term only at the start of a term, so
// "ab"cd gives two terms but ab"cd" stays one, and an unclosed quote runs to the end of the text.
// Quotes holding nothing or only blanks give no term, while markers and dates are recognised
// inside quotes too.
TEST(VersionSearchQueryTest, SplitsTextIntoTermsAsTyped) {
  ScopedTimeZone zone("Asia/Seoul");
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"   \t ", {}},
      {"\"\"", {}},
      {"\" \" \"\"", {}},
      {"\"foo bar\" baz", {"quoted:foo bar", "text:baz"}},
      {"\"foo", {"quoted:foo"}},
      {"\"ab\"cd", {"quoted:ab", "text:cd"}},
      {"ab\"cd\"", {"text:ab\"cd\""}},
      {"Hello\tWORLD  hello", {"text:hello", "text:world", "text:hello"}},
      {"a\u00a0b", {"text:a\u00a0b"}},  // a no-break space separates nothing
      {"a\nb", {"text:a\nb"}},
      {"\u3000 Poster \u3000", {"text:poster"}},  // the whole text is trimmed of Unicode white space
      {"#MEMO #Tags #태그 #메모 #tag", {"note", "tags", "tags", "note", "tags"}},
      {"#note #memos", {"text:#note", "text:#memos"}},
      {"\"#memo\" \"2024\"", {"note", "date"}},
      {"2024 1969 2101 02024", {"date", "text:1969", "text:2101", "text:02024"}},
      {"3 일전", {"text:3", "text:일전"}},
      {"ÉCLAIR İstanbul", {"text:éclair", "text:i\u0307stanbul"}},
      {"E\u0301clair", {"text:\u00e9clair"}},  // folded to NFC
  };
  for (const SplitCase& c : cases) EXPECT_EQ(term_summary(c.text), c.terms) << c.text;
}

// One date word, the clock it is read at, and the first and last millisecond it must cover.
struct RangeCase {
  std::string term;
  int64_t now;
  int64_t start;
  int64_t end;
};

// Relative words cover whole local days, weeks or months, whatever the hour of now. From 15
// January, 3일전 is all of 12 January, and recent runs from 8 January through the end of the 15th,
// eight calendar days.
TEST(VersionSearchQueryTest, DateFormsGiveTheirLocalRanges) {
  ScopedTimeZone zone("Asia/Seoul");
  // Monday 2026-03-16 and Sunday 2026-03-22, both at 15:00 in Seoul.
  const int64_t monday = seoul_ms(2026, 3, 16, 15);
  // Weeks begin on Monday. Sunday the 22nd still belongs to the week of the 16th, so its last week
  // is 9 to 15 March, the same as for Monday the 16th.
  const int64_t sunday = seoul_ms(2026, 3, 22, 15);
  const int64_t mid_jan15 = seoul_ms(2026, 1, 15);
  const std::vector<RangeCase> cases = {
      {"2024-12", kJanuaryNow, seoul_ms(2024, 12, 1), seoul_ms(2024, 12, 31, 23, 59, 59)},
      {"2024-2", kJanuaryNow, seoul_ms(2024, 2, 1), seoul_ms(2024, 2, 29, 23, 59, 59)},
      {"+2024-+02", kJanuaryNow, seoul_ms(2024, 2, 1), seoul_ms(2024, 2, 29, 23, 59, 59)},
      {"2024-03-05", kJanuaryNow, seoul_ms(2024, 3, 5), seoul_ms(2024, 3, 6) - 1},
      {"2024", kJanuaryNow, seoul_ms(2024, 1, 1), seoul_ms(2024, 12, 31, 23, 59, 59)},
      {"1970", kJanuaryNow, seoul_ms(1970, 1, 1), seoul_ms(1970, 12, 31, 23, 59, 59)},
      {"today", kJanuaryNow, mid_jan15, mid_jan15 + kQueryDayMs - 1},
      {"오늘", kJanuaryNow, mid_jan15, mid_jan15 + kQueryDayMs - 1},
      {"YESTERDAY", kJanuaryNow, mid_jan15 - kQueryDayMs, mid_jan15 - 1},
      {"어제", kJanuaryNow, mid_jan15 - kQueryDayMs, mid_jan15 - 1},
      {"recent", kJanuaryNow, mid_jan15 - 7 * kQueryDayMs, mid_jan15 + kQueryDayMs - 1},
      {"최근", kJanuaryNow, mid_jan15 - 7 * kQueryDayMs, mid_jan15 + kQueryDayMs - 1},
      {"3일전", kJanuaryNow, seoul_ms(2026, 1, 12), seoul_ms(2026, 1, 13) - 1},
      {"+365일전", kJanuaryNow, mid_jan15 - 365 * kQueryDayMs, mid_jan15 - 364 * kQueryDayMs - 1},
      // January: the previous month is December of the year before.
      {"지난달", kJanuaryNow, seoul_ms(2025, 12, 1), seoul_ms(2025, 12, 31, 23, 59, 59)},
      {"한달전", kJanuaryNow, seoul_ms(2025, 12, 1), seoul_ms(2025, 12, 31, 23, 59, 59)},
      {"1달전", kJanuaryNow, seoul_ms(2025, 12, 1), seoul_ms(2025, 12, 31, 23, 59, 59)},
      // March 2026: fifteen months back is December 2024.
      {"15달전", monday, seoul_ms(2024, 12, 1), seoul_ms(2024, 12, 31, 23, 59, 59)},
      {"24달전", monday, seoul_ms(2024, 3, 1), seoul_ms(2024, 3, 31, 23, 59, 59)},
      // On a Monday the week just ended; 1주전 is the same week.
      {"lastweek", monday, seoul_ms(2026, 3, 9), seoul_ms(2026, 3, 16) - 1},
      {"지난주", monday, seoul_ms(2026, 3, 9), seoul_ms(2026, 3, 16) - 1},
      {"1주전", monday, seoul_ms(2026, 3, 9), seoul_ms(2026, 3, 16) - 1},
      // On a Sunday the current week began six days earlier.
      {"lastweek", sunday, seoul_ms(2026, 3, 9), seoul_ms(2026, 3, 16) - 1},
      {"2주전", sunday, seoul_ms(2026, 3, 2), seoul_ms(2026, 3, 9) - 1},
  };
  for (const RangeCase& c : cases) {
    auto range = search::parse_search_date_range(c.term, c.now);
    // The lines below dereference the optional, so a word that gives no range has to end the test
    // here.
    ASSERT_TRUE(range.has_value()) << c.term;
    EXPECT_EQ(range->start_ms, c.start) << c.term;
    EXPECT_EQ(range->end_ms, c.end) << c.term;
  }
}

// The counts accepted stop at 365 days and 24 months, and zero is refused. A date must exist in
// the calendar, a number must stand before the unit, and one too large for 32 bits is refused
// rather than wrapped.
TEST(VersionSearchQueryTest, NumbersOutsideTheirBoundsAreText) {
  ScopedTimeZone zone("Asia/Seoul");
  for (const char* term : {"2024-02-30", "2024-13", "2024-0", "1969", "2101", "0일전", "366일전", "53주전", "0달전",
                           "25달전", "일전", "x일전", "2024-", "-2024", "2024-1-1-1", "99999999999-1", "3 일전"}) {
    EXPECT_FALSE(search::parse_search_date_range(term, kJanuaryNow).has_value()) << term;
  }
  // A refused date form is not dropped from the query: it stays as an ordinary text term.
  EXPECT_EQ(term_summary("2024-02-30 25달전"), (std::vector<std::string>{"text:2024-02-30", "text:25달전"}));
}

TEST(VersionSearchQueryTest, YearAndMonthEndAtTheLastWholeSecond) {
  ScopedTimeZone zone("Asia/Seoul");
  auto year = search::parse_search_date_range("2025", kJanuaryNow);
  ASSERT_TRUE(year.has_value());
  const int64_t last_second = seoul_ms(2025, 12, 31, 23, 59, 59);
  EXPECT_EQ(year->end_ms, last_second);
  // An end set the way a day's is, one millisecond before the next midnight, would lie 999 ms
  // later and fail here.
  EXPECT_LT(year->end_ms, last_second + 500) << "23:59:59.500 on 31 December lies outside the year";
}

TEST(VersionSearchQueryTest, LocalTimesThatDoNotExistAreNoDate) {
  // New York: 2024-03-10 02:00 skips to 03:00; 2024-11-03 01:00 to 02:00 happens twice.
  ScopedTimeZone zone("America/New_York");
  EXPECT_FALSE(archive::local_clock_instant_ms(2024, 3, 10, 2, 30, 0).has_value());
  // A time that happens twice means its first occurrence: 01:30 at UTC-4 is 05:30 UTC, while the
  // second, at UTC-5, would be 06:30.
  EXPECT_EQ(archive::local_clock_instant_ms(2024, 11, 3, 1, 30, 0), utc_ms(2024, 11, 3, 5, 30));
  EXPECT_EQ(archive::local_clock_instant_ms(2024, 3, 10, 3, 0, 0), utc_ms(2024, 3, 10, 7));
  // A day of the spring change still has its midnight.
  auto day = search::parse_search_date_range("2024-03-10", kJanuaryNow);
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->start_ms, utc_ms(2024, 3, 10, 5));
  // The length is a fixed 24 hours even though this local day has 23, so by the local clock the
  // range ends at 00:59:59.999 on 11 March.
  EXPECT_EQ(day->end_ms, day->start_ms + kQueryDayMs - 1);
}

TEST(VersionSearchQueryTest, AMidnightTheClockSkipsMakesNoDate) {
  // São Paulo began daylight saving at midnight: 2018-11-04 00:00 never showed.
  ScopedTimeZone zone("America/Sao_Paulo");
  EXPECT_FALSE(search::parse_search_date_range("2018-11-04", kJanuaryNow).has_value());
  EXPECT_EQ(term_summary("2018-11-04"), (std::vector<std::string>{"text:2018-11-04"}));
  // On that day no relative word is a date either.
  const int64_t that_day = utc_ms(2018, 11, 4, 15);
  // 3일전 points at 1 November, which has a midnight, yet it is text as well: relative words need
  // the midnight of the current day.
  EXPECT_EQ(term_summary("today 3일전", that_day), (std::vector<std::string>{"text:today", "text:3일전"}));
  EXPECT_EQ(term_summary("today", that_day + kQueryDayMs), (std::vector<std::string>{"date"}));
}

TEST(VersionSearchQueryTest, AClockBefore1970CountsAsTheEpoch) {
  ScopedTimeZone zone("UTC");
  // Five days before the epoch is clamped to 0, and in UTC instant 0 is itself a midnight.
  // Unclamped, today would start at -432,000,000.
  auto today = search::parse_search_date_range("today", -5 * kQueryDayMs);
  ASSERT_TRUE(today.has_value());
  EXPECT_EQ(today->start_ms, 0);
}

TEST(VersionSearchQueryTest, TheArchiveFilterTakesTextsFlagsAndTheLastDate) {
  ScopedTimeZone zone("Asia/Seoul");
  auto params =
      search::version_search_archive_params("\"Foo Bar\" baz 2024 #memo \"#tag\" 2025-01 Qux", 40, kJanuaryNow);
  // Plain and quoted texts are joined in typed order with single spaces, in lower case and without
  // their quotes. Markers and dates leave no trace in the query text.
  EXPECT_EQ(params.query, "foo bar baz qux");
  EXPECT_TRUE(params.filter_has_note);
  EXPECT_TRUE(params.filter_has_tags);
  // 2025-01 comes after 2024 in the query and replaces it; the two ranges are neither joined nor
  // intersected.
  EXPECT_EQ(params.filter_date_from_ms, seoul_ms(2025, 1, 1));
  EXPECT_EQ(params.filter_date_to_ms, seoul_ms(2025, 1, 31, 23, 59, 59));
  EXPECT_FALSE(params.period_scope.has_value());
  EXPECT_EQ(params.offset, 0u);
  EXPECT_EQ(params.limit, 40u);

  auto bare = search::version_search_archive_params("\"\"", 0, kJanuaryNow);
  EXPECT_EQ(bare.query, "");
  EXPECT_FALSE(bare.filter_has_note || bare.filter_has_tags);
  EXPECT_FALSE(bare.filter_date_from_ms.has_value() || bare.filter_date_to_ms.has_value());
  // The limit is held between 1 and 500: 0 is raised to 1, 1000 is cut to 500, and the 40 above
  // passes unchanged.
  EXPECT_EQ(bare.limit, 1u);
  EXPECT_EQ(search::version_search_archive_params("x", 1000, kJanuaryNow).limit, 500u);
}

}  // namespace
}  // namespace kelvo::testing
