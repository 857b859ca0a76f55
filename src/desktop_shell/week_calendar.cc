// The local-time calendar of the week report: ISO week ids and week bounds.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "desktop_shell/weekly_digest.h"

namespace kelvo::desktop_shell {
namespace {

constexpr int64_t kDaySeconds = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t civil_year_of_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// The local wall-clock time of `t` (Unix seconds) as seconds of a UTC-like count:
// t plus the zone's offset at t.
int64_t local_wall_seconds(int64_t t) {
  const time_t value = static_cast<time_t>(t);
  struct tm local {};
  if (localtime_r(&value, &local) == nullptr) return t;
  return t + local.tm_gmtoff;
}

// The local calendar day (days since 1970-01-01) of the instant `ms`.
int64_t local_day_of(uint64_t ms) {
  tzset();  // a changed TZ is seen without a restart
  const int64_t seconds = static_cast<int64_t>(ms / 1000);
  const int64_t wall = local_wall_seconds(seconds);
  return wall >= 0 ? wall / kDaySeconds : -((-wall + kDaySeconds - 1) / kDaySeconds);
}

// Monday = 0 ... Sunday = 6 (1970-01-01 was a Thursday).
int64_t iso_weekday(int64_t days) { return ((days % 7) + 7 + 3) % 7; }

// The earliest instant (Unix seconds) whose local wall-clock time is `wall` or, when
// `wall` does not occur (a gap), the earliest one after it.
int64_t earliest_instant_at_wall(int64_t wall) {
  // Offsets lie within a day of UTC, so the answer is in [wall - 1 day, wall + 1 day].
  int64_t lo = wall - kDaySeconds - 3600;
  int64_t hi = wall + kDaySeconds + 3600;
  // The first instant whose wall-clock time reaches `wall`. Wall-clock time only steps
  // back by an overlap, after which it passes `wall` again: the search finds the first
  // crossing, the earlier of two instants in an overlap.
  while (lo + 1 < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (local_wall_seconds(mid) >= wall) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  // Within an overlap's hour the binary search may land on the later crossing; try
  // the earlier candidates the zone's offsets give.
  int64_t best = hi;
  for (const int64_t probe : {wall - kDaySeconds, wall - 43200, wall, wall + 43200, wall + kDaySeconds}) {
    const int64_t offset = local_wall_seconds(probe) - probe;
    const int64_t candidate = wall - offset;
    if (candidate < best && local_wall_seconds(candidate) == wall) best = candidate;
  }
  return best;
}

}  // namespace

std::string weekly_digest_week_id(uint64_t instant_ms) {
  const int64_t day = local_day_of(instant_ms);
  const int64_t thursday = day - iso_weekday(day) + 3;
  const int64_t iso_year = civil_year_of_days(thursday);
  const int64_t week = (thursday - days_from_civil(iso_year, 1, 1)) / 7 + 1;
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-W%02lld", static_cast<long long>(iso_year),
                static_cast<long long>(week));
  return text;
}

std::pair<uint64_t, uint64_t> weekly_digest_week_bounds(uint64_t instant_ms) {
  const int64_t day = local_day_of(instant_ms);
  const int64_t monday = day - iso_weekday(day);
  const int64_t start_seconds = earliest_instant_at_wall(monday * kDaySeconds);
  const uint64_t start_ms = start_seconds <= 0 ? 0 : static_cast<uint64_t>(start_seconds) * 1000;
  const uint64_t end_ms = start_ms > UINT64_MAX - kWeekMs ? UINT64_MAX : start_ms + kWeekMs;
  return {start_ms, end_ms};
}

}  // namespace kelvo::desktop_shell
