// The period tree on a real archive: decades from the year roll-ups, the periods of a
// parent, the seed lists and their JSON forms.
#include "archive/period_tree_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/archive_version_queries.h"
#include "archive_query_fixture.h"

namespace kelvo::archive {
namespace {

using history::LocalHistoryVersion;
using kelvo::testing::kArchiveDay0Ms;
using kelvo::testing::kArchiveDayMs;
using kelvo::testing::kArchiveHourMs;

// 2019-06-01, 2021-06-01 and 2024-06-01 at 12:00 UTC.
constexpr int64_t kTree2019Ms = 1559390400000;
constexpr int64_t kTree2021Ms = 1622548800000;
constexpr int64_t kTree2024Ms = 1717243200000;

// Keeps the rows in the order given, so a comparison with its result checks the sort order as
// well. Annotated counts and times are dropped here and need checks of their own.
std::vector<std::pair<std::string, uint32_t>> rollup_keys_and_counts(const PeriodRollupRows& rows) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& row : rows) out.emplace_back(row.key, row.counts.version_count);
  return out;
}

using PeriodTreeQueriesTest = kelvo::testing::ArchiveQueryTest;

// Versions in three separate years feed two decades: 2021 and 2024 have to merge into 2020, while
// 2019 stands alone in 2010.
TEST_F(PeriodTreeQueriesTest, DecadesCombineTheirYearsNewestDecadeFirst) {
  std::vector<LocalHistoryVersion> versions;
  for (int i = 0; i < 5; ++i) versions.push_back(archive_version("y19_" + std::to_string(i), kTree2019Ms + i * 1000));
  for (int i = 0; i < 3; ++i) {
    auto v = archive_version("y21_" + std::to_string(i), kTree2021Ms + i * 1000);
    // Pins just the first of the three, and that pin is what the decade's annotated count of 1
    // comes from.
    v.pinned = i == 0;
    versions.push_back(v);
  }
  for (int i = 0; i < 2; ++i) versions.push_back(archive_version("y24_" + std::to_string(i), kTree2024Ms + i * 1000));
  archive_versions("drive_local_1", "a.psd", versions);

  auto decades = timeline_archive_list_periods(state_, std::nullopt, "decade");
  ASSERT_TRUE(decades.ok()) << decades.error().message;
  // Both decades hold five versions, 3 + 2 and 5, so the order can only come from the keys. It is
  // an ASSERT because the rows are indexed right after it.
  ASSERT_EQ(rollup_keys_and_counts(*decades), (std::vector<std::pair<std::string, uint32_t>>{{"2020", 5}, {"2010", 5}}));
  const auto& twenties = (*decades)[0].counts;
  EXPECT_EQ(twenties.annotated_count, 1u);
  // The earliest time comes from the 2021 row and the latest from the 2024 row, where the second
  // version lies 1000 ms after the first. Taking both from one year's row would fail here.
  EXPECT_EQ(twenties.min_ts, static_cast<uint64_t>(kTree2021Ms));
  EXPECT_EQ(twenties.max_ts, static_cast<uint64_t>(kTree2024Ms + 1000));
  EXPECT_EQ((*decades)[1].counts.min_ts, static_cast<uint64_t>(kTree2019Ms));
  EXPECT_EQ((*decades)[1].counts.max_ts, static_cast<uint64_t>(kTree2019Ms + 4000));
  EXPECT_EQ(serialize_period_rollup_list(*decades),
            R"([{"key":"2020","versionCount":5,"annotatedCount":1,"minTs":1622548800000,"maxTs":1717243201000},)"
            R"({"key":"2010","versionCount":5,"annotatedCount":0,"minTs":1559390400000,"maxTs":1559390404000}])");

  auto years = timeline_archive_list_years(state_);
  ASSERT_TRUE(years.ok());
  // Years without versions, such as 2020 and 2022, get no row at all rather than a zero count.
  EXPECT_EQ(rollup_keys_and_counts(*years),
            (std::vector<std::pair<std::string, uint32_t>>{{"2024", 2}, {"2021", 3}, {"2019", 5}}));
  // The year list names its key field "year", where the general list says "key", so the two JSON
  // forms are not interchangeable.
  EXPECT_TRUE(serialize_year_rollup_list(*years).starts_with(R"([{"year":"2024","versionCount":2,)"));
}

TEST_F(PeriodTreeQueriesTest, ListsThePeriodsUnderAParent) {
  // 2025-03-09 at 00:xx and 07:xx, 2025-03-10, 2025-01-15 and 2024-06-01.
  archive_versions("drive_local_1", "a.psd",
                   {archive_version("a", kArchiveDay0Ms), archive_version("b", kArchiveDay0Ms + 60000),
                    archive_version("c", kArchiveDay0Ms + 7 * kArchiveHourMs),
                    archive_version("d", kArchiveDay0Ms + kArchiveDayMs), archive_version("e", 1736928000000),
                    archive_version("f", kTree2024Ms)});
  using List = std::vector<std::pair<std::string, uint32_t>>;
  struct Case {
    const char* scope;
    std::optional<std::string> parent;
    List expected;
  };
  // A blank parent counts as none, and spaces around a parent are ignored. The year scope takes no
  // notice of its parent: 2025-03 still lists 2024. An underscore stands for any one character, so
  // 202_ finds months of both 2024 and 2025. An unknown scope, a capitalised one included, gives
  // an empty list and not an error.
  const Case cases[] = {
      {"month", "2025", {{"2025-03", 4}, {"2025-01", 1}}},
      {"month", " 2025 ", {{"2025-03", 4}, {"2025-01", 1}}},
      {"day", "2025-03", {{"2025-03-10", 1}, {"2025-03-09", 3}}},
      {"hour", "2025-03-09", {{"2025-03-09T07", 1}, {"2025-03-09T00", 2}}},
      {"day", std::nullopt, {{"2025-03-10", 1}, {"2025-03-09", 3}, {"2025-01-15", 1}, {"2024-06-01", 1}}},
      {"day", "   ", {{"2025-03-10", 1}, {"2025-03-09", 3}, {"2025-01-15", 1}, {"2024-06-01", 1}}},
      {"year", "2025-03", {{"2025", 5}, {"2024", 1}}},
      {"month", "202_", {{"2025-03", 4}, {"2025-01", 1}, {"2024-06", 1}}},
      {"Month", "2025", {}},
      {"week", std::nullopt, {}},
      {"hour", "2026-01-01", {}},
  };
  for (const Case& c : cases) {
    // The parent comes before the scope in this call, the reverse of their order in Case.
    auto rows = timeline_archive_list_periods(state_, c.parent, c.scope);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(rollup_keys_and_counts(*rows), c.expected) << c.scope << " / " << c.parent.value_or("<none>");
  }
}

// Lists each parent twice, once through the public call and once through a plain pattern read of
// the stored roll-ups, and requires identical rows. The pattern read is the reference, so a change
// to how the public call narrows its search must not change what it finds.
TEST_F(PeriodTreeQueriesTest, ParentsReadByKeyRangeListWhatTheirPatternAloneListed) {
  std::vector<LocalHistoryVersion> versions;
  const int64_t starts[] = {kTree2019Ms, kTree2021Ms, kTree2024Ms, kArchiveDay0Ms};
  for (int64_t start : starts) {
    // 37 and 50 share no factor, so i from 0 to 39 gives 40 different slots, five hours apart and
    // out of time order: i = 1 lands 185 hours after the start, i = 2 only 120. Each start is thus
    // spread over about ten days, with no two of its versions in the same hour.
    for (int i = 0; i < 40; ++i) {
      versions.push_back(
          archive_version("v" + std::to_string(versions.size()), start + (i * 37 % 50) * 5 * kArchiveHourMs + i));
    }
  }
  archive_versions("drive_local_1", "a.psd", versions);
  size_t listed = 0;
  for (const char* scope : {"month", "day", "hour"}) {
    // Besides whole keys there are keys cut off in the middle, ones ending in a separator, ones
    // with wildcards, and ones that match nothing. These are the parents for which a range of keys
    // and a pattern could most easily disagree.
    for (const char* parent : {"2019", "2021", "2025", "2019-06", "2019-06-0", "2021-06-01", "2025-03", "2025-03-09",
                               "2025-03-1", "2025-", "202", "2", "9999", "-", "0", "202_", "2025%", "2025-03-09t",
                               "2025-03-09T"}) {
      auto range_read = timeline_archive_list_periods(state_, std::string(parent), scope);
      ASSERT_TRUE(range_read.ok()) << range_read.error().message;
      auto session = open_archive_session(state_);
      ASSERT_TRUE(session.ok());
      // Hours follow their day after a T, the other kinds follow their parent after a dash. Parent
      // 2025-03-09 becomes 2025-03-09T% for hours, while 2025 becomes 2025-% for months and days.
      // An hour list for parent 2025 asks for 2025T% and so is empty.
      const std::string pattern = std::string(parent) + (std::string_view(scope) == "hour" ? "T%" : "-%");
      auto pattern_read = timeline_archive_read_rollups(session->conn, scope, pattern);
      ASSERT_TRUE(pattern_read.ok());
      // Compares complete rows, counts and times included, in order.
      EXPECT_EQ(*range_read, *pattern_read) << scope << " / " << parent;
      listed += pattern_read->size();
    }
  }
  // Two empty lists are equal too, so this makes sure the comparisons above had real rows to work
  // on.
  EXPECT_GT(listed, 100u);
}

TEST_F(PeriodTreeQueriesTest, SeedsListEveryKindAndTheFilteredSeedsFollowTheFilter) {
  auto tagged = archive_version("tagged", kArchiveDay0Ms + 60000);
  tagged.tags = {"client"};
  archive_versions("drive_local_1", "a.psd",
                   {archive_version("plain", kArchiveDay0Ms), tagged, archive_version("later", kTree2024Ms)});

  using List = std::vector<std::pair<std::string, uint32_t>>;
  auto seeds = timeline_archive_list_lod_seeds(state_);
  ASSERT_TRUE(seeds.ok()) << seeds.error().message;
  // Kinds follow one another from year to hour, with the newest key first within a kind. A version
  // adds to one row of each kind, so the counts of any one kind add up to three.
  const List all = {{"2025", 2},          {"2024", 1},      {"2025-03", 2}, {"2024-06", 1},
                    {"2025-03-09", 2},    {"2024-06-01", 1}, {"2025-03-09T00", 2}, {"2024-06-01T12", 1}};
  EXPECT_EQ(rollup_keys_and_counts(*seeds), all);
  EXPECT_EQ((*seeds)[0].counts.annotated_count, 1u);

  auto every = timeline_archive_list_lod_seeds_filtered(state_, {});
  ASSERT_TRUE(every.ok()) << every.error().message;
  EXPECT_EQ(rollup_keys_and_counts(*every), all);
  // Filtered seeds count each matching version as annotated, so the two counts agree here even
  // though a single version has a tag. The stored seeds above report 1 for the same year.
  for (const auto& row : *every) EXPECT_EQ(row.counts.annotated_count, row.counts.version_count) << row.key;
  EXPECT_EQ((*every)[0].counts.min_ts, static_cast<uint64_t>(kArchiveDay0Ms));
  EXPECT_EQ((*every)[0].counts.max_ts, static_cast<uint64_t>(kArchiveDay0Ms + 60000));

  ArchiveCatalogQueryParams tags_only;
  tags_only.query = "#tag";
  tags_only.filter_has_tags = true;
  tags_only.limit = 1;  // plays no part
  auto filtered = timeline_archive_list_lod_seeds_filtered(state_, tags_only);
  ASSERT_TRUE(filtered.ok()) << filtered.error().message;
  // The untagged versions drop out of the counts, and 2024 loses its rows altogether because
  // nothing in it matches.
  EXPECT_EQ(rollup_keys_and_counts(*filtered), (List{{"2025", 1}, {"2025-03", 1}, {"2025-03-09", 1}, {"2025-03-09T00", 1}}));
}

// The seeds are read in one pass over the roll-ups as stored; they are each kind's rows
// in key order all the same, however the versions arrived.
TEST_F(PeriodTreeQueriesTest, TheSeedsAreEachKindsRowsInKeyOrder) {
  std::vector<history::LocalHistoryVersion> versions;
  // A fixed start value makes the scattered times the same on every run. It must not be zero,
  // since the shifts and exclusive-ors below would then yield zero for ever.
  uint64_t spread = 88172645463325252ull;
  for (int i = 0; i < 400; ++i) {
    spread ^= spread << 13, spread ^= spread >> 7, spread ^= spread << 17;
    // The remainder keeps the offset below 2190 days, so versions fall in the six years or so
    // before June 2024, in no order.
    versions.push_back(archive_version("s" + std::to_string(i), kTree2024Ms - int64_t(spread % (6ull * 365 * kArchiveDayMs))));
  }
  archive_versions("drive_local_1", "a.psd", versions);
  auto seeds = timeline_archive_list_lod_seeds(state_);
  ASSERT_TRUE(seeds.ok()) << seeds.error().message;
  PeriodRollupRows by_key;
  auto session = open_archive_session(state_);
  ASSERT_TRUE(session.ok());
  // The order of kinds is part of the expectation, because the rows are appended in this sequence
  // and compared as one list.
  for (std::string_view kind : {kPeriodKindYear, kPeriodKindMonth, kPeriodKindDay, kPeriodKindHour}) {
    auto rows = timeline_archive_read_rollups(session->conn, kind, std::nullopt);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    by_key.insert(by_key.end(), rows->begin(), rows->end());
  }
  // 400 versions can fill at most 400 hours and 400 days, so passing 800 takes rows of the longer
  // periods as well.
  EXPECT_GT(by_key.size(), 800u);
  EXPECT_EQ(*seeds, by_key);
}

// A file first recorded today but saved yesterday sits in yesterday's periods, in the
// stored roll-ups, in the counted seeds and in a day's drill, as the page shows it.
TEST_F(PeriodTreeQueriesTest, AVersionSitsInThePeriodsOfItsSavedTime) {
  // The time given here is 10:00 on 2025-03-09. The saved time set next is 15:00 the day before,
  // and that is the one the periods must follow.
  auto old_file = archive_version("old", kArchiveDay0Ms + 10 * kArchiveHourMs);
  old_file.saved_at_ms = static_cast<uint64_t>(kArchiveDay0Ms - 9 * kArchiveHourMs);  // 2025-03-08T15
  archive_versions("drive_local_1", "a.psd", {old_file, archive_version("new", kArchiveDay0Ms + 11 * kArchiveHourMs)});

  using List = std::vector<std::pair<std::string, uint32_t>>;
  const List expected = {{"2025", 2},       {"2025-03", 2},       {"2025-03-09", 1},
                         {"2025-03-08", 1}, {"2025-03-09T11", 1}, {"2025-03-08T15", 1}};
  auto seeds = timeline_archive_list_lod_seeds(state_);
  ASSERT_TRUE(seeds.ok()) << seeds.error().message;
  EXPECT_EQ(rollup_keys_and_counts(*seeds), expected);
  auto counted = timeline_archive_list_lod_seeds_filtered(state_, {});
  ASSERT_TRUE(counted.ok()) << counted.error().message;
  EXPECT_EQ(rollup_keys_and_counts(*counted), expected);
  // The earliest time of the year is the saved time too, not the later one the version was created
  // with.
  EXPECT_EQ((*counted)[0].counts.min_ts, old_file.saved_at_ms);

  auto yesterday = timeline_archive_drill_day_versions(state_, "2025-03-08", nullptr);
  ASSERT_TRUE(yesterday.ok()) << yesterday.error().message;
  ASSERT_EQ(yesterday->size(), 1u);
  EXPECT_EQ((*yesterday)[0].version_id, "old");
  auto today = timeline_archive_drill_day_versions(state_, "2025-03-09", nullptr);
  ASSERT_TRUE(today.ok()) << today.error().message;
  ASSERT_EQ(today->size(), 1u);
  EXPECT_EQ((*today)[0].version_id, "new");
  ArchiveCatalogQueryParams in_yesterday;
  // The scope limits which versions are counted, not which rows are listed. The year and month
  // rows remain, but their count falls from 2 to 1.
  in_yesterday.period_scope = "day:2025-03-08";
  auto scoped = timeline_archive_list_lod_seeds_filtered(state_, in_yesterday);
  ASSERT_TRUE(scoped.ok()) << scoped.error().message;
  EXPECT_EQ(rollup_keys_and_counts(*scoped),
            (List{{"2025", 1}, {"2025-03", 1}, {"2025-03-08", 1}, {"2025-03-08T15", 1}}));
}

// An archive without versions is a normal state: the calls succeed, and the JSON is an empty array
// rather than null or an error.
TEST_F(PeriodTreeQueriesTest, AnEmptyArchiveGivesEmptyLists) {
  auto decades = timeline_archive_list_periods(state_, std::nullopt, "decade");
  auto seeds = timeline_archive_list_lod_seeds(state_);
  auto filtered = timeline_archive_list_lod_seeds_filtered(state_, {});
  auto years = timeline_archive_list_years(state_);
  ASSERT_TRUE(decades.ok() && seeds.ok() && filtered.ok() && years.ok());
  EXPECT_EQ(serialize_period_rollup_list(*decades), "[]");
  EXPECT_EQ(serialize_period_rollup_list(*seeds), "[]");
  EXPECT_EQ(serialize_period_rollup_list(*filtered), "[]");
  EXPECT_EQ(serialize_year_rollup_list(*years), "[]");
}

}  // namespace
}  // namespace kelvo::archive
