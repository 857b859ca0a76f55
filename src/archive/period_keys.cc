#include "archive/period_keys.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <vector>

#include "base/utf8.h"

namespace kelvo::archive {

namespace {

constexpr int64_t kMinKeyYear = -262144;
constexpr int64_t kMaxKeyYear = 262143;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t year_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  return yoe + era * 400 + (m <= 2);
}

bool is_leap_year(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

struct CivilDate {
  int64_t year = 0;
  int64_t month = 0;  // 1..12
  int64_t day = 0;    // 1..31

  auto tie() const { return std::tie(year, month, day); }
};

bool valid_date(const CivilDate& date) {
  return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

CivilDate next_day(CivilDate date) {
  if (date.day < days_in_month(date.year, date.month)) return {date.year, date.month, date.day + 1};
  if (date.month < 12) return {date.year, date.month + 1, 1};
  return {date.year + 1, 1, 1};
}

// The local calendar date and time of an instant (seconds since the epoch).
bool local_time_of(int64_t seconds, struct tm& out) {
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) return false;
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, &out) != nullptr;
}

CivilDate date_of(const struct tm& local) {
  return {static_cast<int64_t>(local.tm_year) + 1900, static_cast<int64_t>(local.tm_mon) + 1, local.tm_mday};
}

// The first instant (whole seconds) whose local date is `date` or later: local
// midnight where it exists once, the earlier one where it occurs twice, the first
// instant after the gap where a change of offset skips it. Local offsets lie within
// 30 hours of UTC, so the instant lies within 30 hours of the date's UTC midnight.
std::optional<int64_t> first_instant_from(const CivilDate& date) {
  const int64_t utc_midnight = days_from_civil(date.year, date.month, date.day) * 86400;
  int64_t lo = utc_midnight - 30 * 3600;  // its local date is before `date`
  int64_t hi = utc_midnight + 30 * 3600;  // its local date is `date` or later
  struct tm local {};
  auto reached = [&](int64_t seconds) -> std::optional<bool> {
    if (!local_time_of(seconds, local)) return std::nullopt;
    return date_of(local).tie() >= date.tie();
  };
  auto at_lo = reached(lo), at_hi = reached(hi);
  if (!at_lo || !at_hi || *at_lo || !*at_hi) return std::nullopt;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    auto at_mid = reached(mid);
    if (!at_mid) return std::nullopt;
    (*at_mid ? hi : lo) = mid;
  }
  return hi;
}

// The instants of a local day: its first instant to 1 ms before the next day's. None
// when the date does not exist or the zone skips it entirely.
std::optional<TimeRangeMs> local_day_range(const CivilDate& date) {
  if (!valid_date(date)) return std::nullopt;
  auto start = first_instant_from(date);
  auto next = first_instant_from(next_day(date));
  if (!start || !next) return std::nullopt;
  struct tm local {};
  if (!local_time_of(*start, local) || date_of(local).tie() != date.tie()) return std::nullopt;
  return TimeRangeMs{*start * 1000, *next * 1000 - 1};
}

// A decimal with one optional leading sign ("+" always, "-" when `allow_minus`),
// at least one digit, leading zeros allowed, within [min, max].
std::optional<int64_t> parse_decimal(std::string_view text, bool allow_minus, int64_t min, int64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 99'999'999'999) return std::nullopt;  // beyond every bound asked for
  }
  if (negative) value = -value;
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_i32(std::string_view text, bool allow_minus) {
  return parse_decimal(text, allow_minus, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}
std::optional<int64_t> parse_u32(std::string_view text) {
  return parse_decimal(text, false, 0, std::numeric_limits<uint32_t>::max());
}

std::vector<std::string_view> split_dashes(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t at = text.find('-', from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

std::string format_year(int64_t year) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  return buf;
}

std::string two_digits(int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", value);
  return buf;
}

std::optional<TimeRangeMs> year_range(std::string_view key) {
  if (key.size() != 4) return std::nullopt;
  auto year = parse_i32(key, /*allow_minus=*/true);
  if (!year) return std::nullopt;
  auto start = first_instant_from({*year, 1, 1});
  auto next = first_instant_from({*year + 1, 1, 1});
  if (!start || !next) return std::nullopt;
  return TimeRangeMs{*start * 1000, *next * 1000 - 1};
}

std::optional<TimeRangeMs> month_range(std::string_view key) {
  if (key.size() != 7) return std::nullopt;
  auto parts = split_dashes(key);
  if (parts.size() < 2) return std::nullopt;
  auto year = parse_i32(parts[0], /*allow_minus=*/true);
  auto month = parse_u32(parts[1]);
  if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
  auto start = first_instant_from({*year, *month, 1});
  auto next = *month == 12 ? first_instant_from({*year + 1, 1, 1}) : first_instant_from({*year, *month + 1, 1});
  if (!start || !next) return std::nullopt;
  return TimeRangeMs{*start * 1000, std::max<int64_t>(*next * 1000 - 1, 0)};
}

}  // namespace

namespace {

PeriodKeys keys_of(const struct tm& local) {
  PeriodKeys keys;
  keys.year = format_year(static_cast<int64_t>(local.tm_year) + 1900);
  keys.month = keys.year + "-" + two_digits(local.tm_mon + 1);
  keys.day = keys.month + "-" + two_digits(local.tm_mday);
  keys.hour = keys.day + "T" + two_digits(local.tm_hour);
  return keys;
}

// The local hour last met on this thread: the seconds `first` to `last` carry `keys`.
// Versions come in runs of one hour (a file saved every few minutes), so most calls
// find their hour here instead of converting the time and formatting four keys again.
// The zone the hour was found in (TZ) is kept with it: a program or test that changes
// TZ (and calls tzset) is never answered from an hour of the old zone.
struct LocalHourMemo {
  bool valid = false;
  bool tz_set = false;
  std::string tz;
  int64_t first = 0;
  int64_t last = -1;
  PeriodKeys keys;

  bool same_zone() const {
    const char* now = std::getenv("TZ");
    return now == nullptr ? !tz_set : tz_set && tz == now;
  }
};

thread_local LocalHourMemo t_hour_memo;

// Keeps the local hour around `seconds` (whose local time is `local`) when one offset
// holds through it: its first and last seconds have `local`'s offset, so local time
// runs on without a jump from hh:00:00 to hh:59:59 and every second between carries the
// same keys (two changes of offset within one hour, out and back, happen in no zone).
void remember_hour(int64_t seconds, const struct tm& local, const PeriodKeys& keys) {
  const int64_t first = seconds - (static_cast<int64_t>(local.tm_min) * 60 + local.tm_sec);
  const int64_t last = first + 3599;
  struct tm at_first {}, at_last {};
  if (!local_time_of(first, at_first) || !local_time_of(last, at_last)) return;
  if (at_first.tm_gmtoff != local.tm_gmtoff || at_last.tm_gmtoff != local.tm_gmtoff) return;
  const char* tz = std::getenv("TZ");
  t_hour_memo.valid = true;
  t_hour_memo.tz_set = tz != nullptr;
  t_hour_memo.tz = tz != nullptr ? tz : "";
  t_hour_memo.first = first;
  t_hour_memo.last = last;
  t_hour_memo.keys = keys;
}

}  // namespace

std::optional<PeriodKeys> timeline_period_keys(int64_t timestamp_ms) {
  const int64_t seconds = floor_div(timestamp_ms, 1000);
  const int64_t utc_year = year_from_days(floor_div(seconds, 86400));
  if (utc_year < kMinKeyYear || utc_year > kMaxKeyYear) return std::nullopt;
  if (t_hour_memo.valid && seconds >= t_hour_memo.first && seconds <= t_hour_memo.last && t_hour_memo.same_zone())
    return t_hour_memo.keys;
  struct tm local {};
  if (!local_time_of(seconds, local)) return std::nullopt;
  PeriodKeys keys = keys_of(local);
  remember_hour(seconds, local, keys);
  return keys;
}

std::optional<TimeRangeMs> parse_day_key_range(std::string_view day_key) {
  auto parts = split_dashes(trim_unicode_whitespace(day_key));
  if (parts.size() != 3) return std::nullopt;
  auto year = parse_i32(parts[0], /*allow_minus=*/false);
  auto month = parse_u32(parts[1]);
  auto day = parse_u32(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  return local_day_range({*year, *month, *day});
}

std::optional<TimeRangeMs> parse_hour_key_range(std::string_view hour_key) {
  std::string_view key = trim_unicode_whitespace(hour_key);
  if (key.size() < 13 || key[10] != 'T') return std::nullopt;
  auto hour = parse_u32(key.substr(11));
  if (!hour || *hour >= 24) return std::nullopt;
  auto day = parse_day_key_range(key.substr(0, 10));
  if (!day) return std::nullopt;
  const int64_t start = day->start_ms + *hour * 3'600'000;
  return TimeRangeMs{start, std::min(day->end_ms, start + 3'599'999)};
}

std::optional<TimeRangeMs> period_key_range(std::string_view scope) {
  const size_t colon = scope.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = scope.substr(0, colon);
  const std::string_view key = trim_unicode_whitespace(scope.substr(colon + 1));
  if (kind == "day") return parse_day_key_range(key);
  if (kind == "hour") return parse_hour_key_range(key);
  if (kind == "year") return year_range(key);
  if (kind == "month") return month_range(key);
  return std::nullopt;
}

std::optional<LocalCalendarDate> local_date_of(int64_t timestamp_ms) {
  struct tm local {};
  if (!local_time_of(floor_div(timestamp_ms, 1000), local)) return std::nullopt;
  CivilDate date = date_of(local);
  return LocalCalendarDate{date.year, date.month, date.day, (local.tm_wday + 6) % 7};
}

std::optional<int64_t> local_clock_instant_ms(int64_t year, int64_t month, int64_t day, int hour, int minute,
                                              int second) {
  if (year < kMinKeyYear || year > kMaxKeyYear || !valid_date({year, month, day})) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
  // The clock time read as UTC; the instant is that minus the offset in force at it.
  // Offsets are sampled every 6 hours across 36 hours either side (local offsets lie
  // within 30 hours of UTC), and each candidate is kept only when the clock shows the
  // wanted time at it.
  const int64_t as_utc = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  std::optional<int64_t> best;
  struct tm local {};
  for (int64_t probe = as_utc - 36 * 3600; probe <= as_utc + 36 * 3600; probe += 6 * 3600) {
    if (!local_time_of(probe, local)) continue;
    const int64_t candidate = as_utc - static_cast<int64_t>(local.tm_gmtoff);
    if (best && candidate >= *best) continue;
    struct tm at {};
    if (!local_time_of(candidate, at)) continue;
    const CivilDate shown = date_of(at);
    if (shown.tie() == CivilDate{year, month, day}.tie() && at.tm_hour == hour && at.tm_min == minute &&
        at.tm_sec == second) {
      best = candidate;
    }
  }
  if (!best) return std::nullopt;
  return *best * 1000;
}

int64_t days_in_calendar_month(int64_t year, int64_t month) {
  return month >= 1 && month <= 12 ? days_in_month(year, month) : 0;
}

}  // namespace kelvo::archive
