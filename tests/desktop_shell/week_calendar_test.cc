// The week report's calendar in real time zones (the system's zone files and POSIX
// rules): ISO week ids of local dates and the local Monday that starts a week,
// daylight-saving gaps and overlaps at that midnight included.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "desktop_shell/weekly_digest.h"
#include "desktop_shell/shell_history_tree.h"

namespace kelvo::desktop_shell {
namespace {

using testing::ScopedTimeZone;

constexpr uint64_t kHourMs = 3600000;

// 2024-12-30T00:00:00Z and neighbours, in Unix ms.
constexpr uint64_t k20241230Utc = 1735516800000;
constexpr uint64_t k20210103Utc = 1609632000000;

struct WeekIdCase {
  const char* zone;
  uint64_t instant_ms;
  const char* week_id;
};

TEST(WeekCalendar, WeekIdsFollowTheLocalDate) {
  const WeekIdCase cases[] = {
      // Monday 30 December 2024 belongs to the first week of 2025.
      {"UTC", k20241230Utc + 12 * kHourMs, "2025-W01"},
      {"Asia/Seoul", k20241230Utc + 3 * kHourMs, "2025-W01"},
      {"America/Los_Angeles", k20241230Utc + 20 * kHourMs, "2025-W01"},
      // Sunday 3 January 2021 belongs to the 53rd week of 2020.
      {"UTC", k20210103Utc + 12 * kHourMs, "2020-W53"},
      {"Asia/Seoul", k20210103Utc + 2 * kHourMs, "2020-W53"},
      // One instant, two local dates: 15:30 UTC on Sunday 29 December is already
      // Monday in Seoul, still Sunday in UTC.
      {"Asia/Seoul", k20241230Utc - 8 * kHourMs - kHourMs / 2, "2025-W01"},
      {"UTC", k20241230Utc - 8 * kHourMs - kHourMs / 2, "2024-W52"},
      // Mid-February, a zero-padded week.
      {"Europe/Berlin", 1739620800000, "2025-W07"},  // 2025-02-15T12:00Z
      {"UTC", 0, "1970-W01"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(weekly_digest_week_id(c.instant_ms), c.week_id) << c.zone << " " << c.instant_ms;
  }
}

struct WeekBoundsCase {
  const char* zone;
  uint64_t instant_ms;
  uint64_t start_ms;
  const char* why;
};

TEST(WeekCalendar, WeekStartsAtTheLocalMondayMidnight) {
  const WeekBoundsCase cases[] = {
      // Wednesday 15 January 2025: the week starts Monday 13 January 00:00 local.
      {"UTC", 1736942400000, 1736726400000, "UTC"},
      {"Asia/Seoul", 1736942400000, 1736726400000 - 9 * kHourMs, "UTC+9"},
      {"America/Los_Angeles", 1736942400000, 1736726400000 + 8 * kHourMs, "UTC-8"},
      // The Monday itself, one second after its midnight, and the Sunday before it.
      {"UTC", 1736726401000, 1736726400000, "Monday 00:00:01"},
      {"UTC", 1736726399000, 1736726400000 - 7 * 24 * kHourMs, "Sunday 23:59:59"},
      // Clocks go forward at Monday 00:00 (to 01:00): the week starts at the first
      // instant after the gap, 2024-03-11T00:00Z, not at 0.
      {"XST0XDT,M3.2.1/0,M11.1.0/2", 1710244800000, 1710115200000, "gap at Monday midnight"},
      // Clocks go back at Monday 01:00 (to 00:00): Monday 00:00 happens twice; the week
      // starts at the earlier one, 2024-11-03T23:00Z.
      {"XST0XDT,M3.2.0/2,M11.1.1/1", 1730808000000, 1730674800000, "overlap at Monday midnight"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    const auto [start, end] = weekly_digest_week_bounds(c.instant_ms);
    EXPECT_EQ(start, c.start_ms) << c.why;
    EXPECT_EQ(end, c.start_ms + kWeekMs) << c.why;
  }
}

TEST(WeekCalendar, WeeksBeforeTheEpochStartAtZero) {
  ScopedTimeZone zone("UTC");
  // 1970-01-01 was a Thursday: its week's Monday lies before the epoch.
  const auto [start, end] = weekly_digest_week_bounds(1000);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, kWeekMs);
}

}  // namespace
}  // namespace kelvo::desktop_shell
