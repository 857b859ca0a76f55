/*
 * Checks the conversion between instants in milliseconds and period keys for year, month, day and
 * hour, in both directions. Keys and ranges depend on the local time zone in force, so a
 * ScopedTimeZone has to be alive before a conversion is called and stay alive until the last one
 * that relies on it. Expected values are built from UTC instants, which keeps them independent of
 * the code under test. Zones with gaps, repeats and part-hour offsets are used because there a
 * local day or hour is not a fixed stretch of time.
 */
#include <stdlib.h>
#include <time.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_test_fixture.h"
#include "archive/period_keys.h"

namespace kelvo::testing {
namespace {

using archive::parse_day_key_range;
using archive::parse_hour_key_range;
using archive::period_key_range;
using archive::PeriodKeys;
using archive::TimeRangeMs;
using archive::timeline_period_keys;

// Turns a missing result into text, so that an instant without keys shows up as a failed
// comparison instead of a read of an empty optional.
std::string hour_key(int64_t ms) {
  auto keys = timeline_period_keys(ms);
  return keys ? keys->hour : "(none)";
}

TEST(PeriodKeysTest, KeysFollowTheLocalOffsetInForceAtTheInstant) {
  struct Case {
    const char* zone;
    int64_t ms;
    PeriodKeys keys;
  };
  // The rows at 0 and -1 need rounding towards the past: -1 ms still belongs to 1969-12-31T23,
  // while truncation would put it in 1970. The paired rows sit on both sides of a forward change.
  // In New York 06:59:59 UTC is 01:59:59 at -05 and one second later it is 03:00 at -04, so no
  // instant has the key T02.
  const Case cases[] = {
      {"UTC", 0, {"1970", "1970-01", "1970-01-01", "1970-01-01T00"}},
      {"UTC", -1, {"1969", "1969-12", "1969-12-31", "1969-12-31T23"}},
      {"Asia/Seoul", 0, {"1970", "1970-01", "1970-01-01", "1970-01-01T09"}},
      {"Asia/Seoul", utc_ms(2025, 12, 31, 15), {"2026", "2026-01", "2026-01-01", "2026-01-01T00"}},
      {"America/New_York", utc_ms(2025, 3, 9, 7), {"2025", "2025-03", "2025-03-09", "2025-03-09T03"}},
      {"America/New_York", utc_ms(2025, 3, 9, 6, 59, 59), {"2025", "2025-03", "2025-03-09", "2025-03-09T01"}},
      {"America/Santiago", utc_ms(2024, 9, 8, 4), {"2024", "2024-09", "2024-09-08", "2024-09-08T01"}},
      {"America/Santiago", utc_ms(2024, 9, 8, 3, 59, 59), {"2024", "2024-09", "2024-09-07", "2024-09-07T23"}},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so a row is converted under its own zone and not the one
    // before it.
    ScopedTimeZone zone(c.zone);
    auto keys = timeline_period_keys(c.ms);
    ASSERT_TRUE(keys.has_value()) << c.zone << " " << c.ms;
    EXPECT_EQ(*keys, c.keys) << c.zone << " " << c.ms;
  }
}

TEST(PeriodKeysTest, ARepeatedHourGivesTheSameHourKeyToBothPasses) {
  {
    ScopedTimeZone zone("America/New_York");  // 2024-11-03 01:00-02:00 twice
    EXPECT_EQ(hour_key(utc_ms(2024, 11, 3, 5, 30)), "2024-11-03T01");
    // 05:30 UTC is 01:30 at -04 and 06:00 UTC is 01:00 at -05. The key carries no offset, so an
    // hour key alone cannot tell which pass an instant came from.
    EXPECT_EQ(hour_key(utc_ms(2024, 11, 3, 6, 0)), "2024-11-03T01");
    EXPECT_EQ(hour_key(utc_ms(2024, 11, 3, 6, 30)), "2024-11-03T01");
  }
  {
    ScopedTimeZone zone("America/Santiago");  // 2024-04-06 23:00-24:00 twice
    EXPECT_EQ(hour_key(utc_ms(2024, 4, 7, 2, 30)), "2024-04-06T23");
    EXPECT_EQ(hour_key(utc_ms(2024, 4, 7, 3, 30)), "2024-04-06T23");
  }
}

// The hour key as localtime_r and strftime give it, for comparison.
std::string strftime_hour_key(int64_t ms) {
  // Division truncates towards zero, so negative values are first moved down by 999 to get the
  // floor: -1 gives -1000 / 1000 = -1, and -1000 gives -1999 / 1000 = -1 as well. Without it the
  // last second before 1970 would be read as second 0.
  const time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return "(none)";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H", &local);
  return buf;
}

TEST(PeriodKeysTest, RunsOfNearbyInstantsGetTheKeysOfTheirOwnHourAcrossChangesOfOffset) {
  struct Case {
    const char* zone;
    int64_t around_ms;  // an instant near a change of offset
  };
  // These zones break the assumption that a UTC hour lies within one local hour. Kathmandu's hours
  // turn at a quarter past the UTC hour, and Lord Howe's half-hour steps make a local hour last 90
  // minutes or begin at half past. Troll repeats two whole hours.
  const Case cases[] = {
      {"America/New_York", utc_ms(2024, 11, 3, 6)},  // back one hour
      {"America/New_York", utc_ms(2025, 3, 9, 7)},   // forward one hour
      {"Australia/Lord_Howe", utc_ms(2025, 4, 5, 15)},  // back half an hour
      {"Australia/Lord_Howe", utc_ms(2024, 10, 5, 15, 30)},  // forward half an hour, mid-hour
      {"Antarctica/Troll", utc_ms(2024, 10, 27, 1)},    // back two hours
      {"Asia/Kathmandu", utc_ms(2025, 6, 1, 0)},        // +05:45, no change
      {"America/Santiago", utc_ms(2024, 9, 8, 4)},      // forward over midnight
      {"Asia/Seoul", utc_ms(2025, 12, 31, 15)},         // a new year
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    // Every 7 minutes over six hours each side, forwards, backwards, then to and fro.
    std::vector<int64_t> walk;
    // The odd 1234 ms keep the instants off whole minutes. About eight or nine of them fall in an
    // hour, so neighbours often share a key and then cross into the next one.
    const int64_t step = 7 * 60 * 1000 + 1234;
    for (int64_t at = c.around_ms - 6 * 3600000; at <= c.around_ms + 6 * 3600000; at += step) walk.push_back(at);
    const size_t forwards = walk.size();
    // Walks back over the instants already stored, testing i before lowering it because an
    // unsigned index cannot go below zero. The turning point is visited twice in a row.
    for (size_t i = forwards; i-- > 0;) walk.push_back(walk[i]);
    // Nine steps are a little over 63 minutes, so these pairs jump more than an hour ahead and
    // back again. Anything remembered from the previous call would be out of date at nearly every
    // step.
    for (size_t i = 0; i + 9 < forwards; i += 3) {
      walk.push_back(walk[i + 9]);
      walk.push_back(walk[i]);
    }
    for (int64_t at : walk) {
      auto keys = timeline_period_keys(at);
      ASSERT_TRUE(keys.has_value()) << c.zone << " " << at;
      EXPECT_EQ(keys->hour, strftime_hour_key(at)) << c.zone << " " << at;
      // A longer key has to extend the shorter ones. This ties day, month and year to the hour,
      // the one key compared with strftime.
      EXPECT_TRUE(keys->hour.starts_with(keys->day) && keys->day.starts_with(keys->month) &&
                  keys->month.starts_with(keys->year))
          << c.zone << " " << at;
    }
  }
  // The zone changed between two calls in one hour: the new zone's keys.
  const int64_t noon = utc_ms(2025, 6, 1, 12, 10);
  {
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(hour_key(noon), "2025-06-01T12");
  }
  {
    ScopedTimeZone zone("Asia/Seoul");
    // One minute after the UTC call and inside the same UTC hour, so an answer kept for that hour
    // without regard to the zone would still say T12.
    EXPECT_EQ(hour_key(noon + 60000), "2025-06-01T21");
  }
}

TEST(PeriodKeysTest, InstantsOutsideTheSupportedYearsHaveNoKeys) {
  ScopedTimeZone zone("UTC");
  // The mean Gregorian year of 365.2425 days, in milliseconds. Being 64-bit, it also makes the
  // products below 64-bit, where they fit easily.
  const int64_t ms_per_year = 31'556'952'000;
  EXPECT_FALSE(timeline_period_keys(263'000 * ms_per_year).has_value());
  EXPECT_FALSE(timeline_period_keys(-265'000 * ms_per_year).has_value());
  EXPECT_EQ(timeline_period_keys(utc_ms(9999, 12, 31, 23))->hour, "9999-12-31T23");
}

TEST(PeriodKeysTest, DayKeysParseByTheirRulesAndRejectTheRest) {
  ScopedTimeZone zone("UTC");
  struct Case {
    const char* key;
    std::optional<TimeRangeMs> range;
  };
  // Ranges include their last millisecond, hence the next midnight less one.
  const TimeRangeMs mar9{utc_ms(2025, 3, 9), utc_ms(2025, 3, 10) - 1};
  const Case cases[] = {
      {"2025-03-09", mar9},
      {"2025-3-9", mar9},
      {"  2025-03-09\t", mar9},
      {"+2025-+03-009", mar9},
      {"2024-02-29", TimeRangeMs{utc_ms(2024, 2, 29), utc_ms(2024, 3, 1) - 1}},
      {"2025-02-29", std::nullopt},
      {"2025-03", std::nullopt},
      {"2025-03-09-01", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-01", std::nullopt},
      {"2025--03", std::nullopt},
      {"2025-03-x9", std::nullopt},
      {"99999999999-01-01", std::nullopt},
      {"", std::nullopt},
  };
  // Numbers are read by value, so signs and extra zeros are accepted and +2025-+03-009 is the same
  // day as 2025-3-9. What fails is a wrong count of parts, an empty or non-numeric part, a date
  // the calendar lacks, or a year too large.
  for (const auto& c : cases) EXPECT_EQ(parse_day_key_range(c.key), c.range) << c.key;
}

TEST(PeriodKeysTest, HourKeysStepInSixtyMinutesFromTheDaysStart) {
  ScopedTimeZone zone("UTC");
  const TimeRangeMs seven{utc_ms(2025, 3, 9, 7), utc_ms(2025, 3, 9, 8) - 1};
  EXPECT_EQ(parse_hour_key_range("2025-03-09T07"), seven);
  EXPECT_EQ(parse_hour_key_range("2025-03-09T007"), seven);
  // The sign brings this key to the same 13 bytes as T07, so it passes where the bare T7 below is
  // too short.
  EXPECT_EQ(parse_hour_key_range("2025-03-09T+7"), seven);
  EXPECT_EQ(parse_hour_key_range(" 2025-03-09T07 "), seven);
  EXPECT_FALSE(parse_hour_key_range("2025-03-09T7").has_value());  // 12 bytes
  EXPECT_FALSE(parse_hour_key_range("2025-03-09T24").has_value());
  EXPECT_FALSE(parse_hour_key_range("2025-03-09 07").has_value());
  EXPECT_FALSE(parse_hour_key_range("2025-02-29T07").has_value());
  // Four-byte year keys with a sign.
  EXPECT_EQ(period_key_range("year:+202"), (TimeRangeMs{utc_ms(202, 1, 1), utc_ms(203, 1, 1) - 1}));
  // The sign counts towards the four bytes, which leaves three digits for the year. A negative
  // year is counted straight on below zero.
  EXPECT_EQ(period_key_range("year:-202")->start_ms, utc_ms(-202, 1, 1));
}

TEST(PeriodKeysTest, AMissingMidnightStartsTheDayAtItsFirstValidInstant) {
  ScopedTimeZone zone("America/Santiago");  // 2024-09-07 24:00 -04 became 2024-09-08 01:00 -03
  auto day = parse_day_key_range("2024-09-08");
  ASSERT_TRUE(day.has_value());
  // 00:00 does not exist on this day. 04:00 UTC is 01:00 at -03, the first instant that carries
  // the date.
  EXPECT_EQ(day->start_ms, utc_ms(2024, 9, 8, 4));
  EXPECT_EQ(day->end_ms, utc_ms(2024, 9, 9, 3) - 1);  // a 23-hour day
  EXPECT_EQ(timeline_period_keys(day->start_ms)->day, "2024-09-08");
  EXPECT_EQ(timeline_period_keys(day->start_ms - 1)->day, "2024-09-07");
  EXPECT_EQ(timeline_period_keys(day->end_ms)->day, "2024-09-08");
  EXPECT_EQ(timeline_period_keys(day->end_ms + 1)->day, "2024-09-09");
  // The day before ends where it does.
  EXPECT_EQ(parse_day_key_range("2024-09-07")->end_ms, utc_ms(2024, 9, 8, 4) - 1);
  // The month holding it is a range too.
  EXPECT_EQ(period_key_range("month:2024-09")->start_ms, utc_ms(2024, 9, 1, 4));
}

TEST(PeriodKeysTest, ADayWithARepeatedHourRunsTwentyFiveHours) {
  ScopedTimeZone zone("America/Santiago");  // 2024-04-07 00:00 -03 became 2024-04-06 23:00 -04
  auto day = parse_day_key_range("2024-04-06");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->start_ms, utc_ms(2024, 4, 6, 3));
  EXPECT_EQ(day->end_ms, utc_ms(2024, 4, 7, 4) - 1);
  EXPECT_EQ(timeline_period_keys(day->end_ms)->day, "2024-04-06");
  EXPECT_EQ(timeline_period_keys(day->end_ms + 1)->day, "2024-04-07");
  // Hour 23 is 60 minutes from midnight + 23 h: it ends an hour before the day does.
  auto hour = parse_hour_key_range("2024-04-06T23");
  ASSERT_TRUE(hour.has_value());
  // Only the first pass of the hour is covered, 02:00 to 03:00 UTC. Instants from 03:00 to 04:00
  // UTC also get the key T23 but lie outside this range, so for a repeated hour the key and the
  // range are not exact inverses.
  EXPECT_EQ(hour->start_ms, utc_ms(2024, 4, 7, 2));
  EXPECT_EQ(hour->end_ms, utc_ms(2024, 4, 7, 3) - 1);
}

TEST(PeriodKeysTest, DaysAcrossTheNewYorkChangesKeepTheirLength) {
  ScopedTimeZone zone("America/New_York");
  auto spring = parse_day_key_range("2025-03-09");
  ASSERT_TRUE(spring.has_value());
  EXPECT_EQ(spring->start_ms, utc_ms(2025, 3, 9, 5));
  // The end is inclusive, so the length needs the + 1. This day runs from 05:00 UTC to 04:00 UTC
  // the next day, 23 hours.
  EXPECT_EQ(spring->end_ms - spring->start_ms + 1, 23 * 3'600'000);
  auto autumn = parse_day_key_range("2024-11-03");
  ASSERT_TRUE(autumn.has_value());
  EXPECT_EQ(autumn->end_ms - autumn->start_ms + 1, 25 * 3'600'000);
}

TEST(PeriodKeysTest, ScopesInSeoul) {
  ScopedTimeZone zone("Asia/Seoul");
  const int64_t nine_hours = 9 * 3'600'000;
  struct Case {
    const char* scope;
    std::optional<TimeRangeMs> range;
  };
  // Seoul is nine hours ahead, so hour 07 on the 9th starts at 22:00 UTC on the 8th. A month key
  // needs its dash after the year: 2025-1- is accepted as January, 2025013 is not. The kind before
  // the colon is required and case-sensitive.
  const Case cases[] = {
      {"year:2025", TimeRangeMs{utc_ms(2025, 1, 1) - nine_hours, utc_ms(2026, 1, 1) - nine_hours - 1}},
      {"month:2025-12", TimeRangeMs{utc_ms(2025, 12, 1) - nine_hours, utc_ms(2026, 1, 1) - nine_hours - 1}},
      {"month:2025-1-", TimeRangeMs{utc_ms(2025, 1, 1) - nine_hours, utc_ms(2025, 2, 1) - nine_hours - 1}},
      {"month: 2025-02 ", TimeRangeMs{utc_ms(2025, 2, 1) - nine_hours, utc_ms(2025, 3, 1) - nine_hours - 1}},
      {"day:2025-03-09", TimeRangeMs{utc_ms(2025, 3, 9) - nine_hours, utc_ms(2025, 3, 10) - nine_hours - 1}},
      {"hour:2025-03-09T07", TimeRangeMs{utc_ms(2025, 3, 8, 22), utc_ms(2025, 3, 8, 23) - 1}},
      {"month:2025013", std::nullopt},
      {"month:2025-13", std::nullopt},
      {"year:25", std::nullopt},
      {"decade:2020", std::nullopt},
      {"2025", std::nullopt},
      {"Year:2025", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(period_key_range(c.scope), c.range) << c.scope;
}

TEST(PeriodKeysTest, KeysOfEveryInstantOfARangeNameThatPeriod) {
  // Every range's first and last millisecond carry its key, and the instants just
  // outside do not: keys and ranges follow the same rules in each zone.
  for (const char* name : {"UTC", "Asia/Seoul", "America/New_York", "America/Santiago"}) {
    ScopedTimeZone zone(name);
    for (const char* day : {"2024-04-06", "2024-04-07", "2024-09-07", "2024-09-08", "2024-11-03", "2025-03-09"}) {
      auto range = parse_day_key_range(day);
      ASSERT_TRUE(range.has_value()) << name << " " << day;
      EXPECT_EQ(timeline_period_keys(range->start_ms)->day, day) << name;
      EXPECT_EQ(timeline_period_keys(range->end_ms)->day, day) << name;
      // One millisecond outside must already belong to a neighbouring day, so days meet without a
      // gap or an overlap even where their length is 23 or 25 hours.
      EXPECT_NE(timeline_period_keys(range->start_ms - 1)->day, day) << name;
      EXPECT_NE(timeline_period_keys(range->end_ms + 1)->day, day) << name;
    }
  }
}

}  // namespace
}  // namespace kelvo::testing
