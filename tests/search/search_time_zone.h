// Instants for the version search's tests, given as clock times in Seoul.
#pragma once

#include <cstdint>

#include "support/scoped_time_zone.h"

namespace kelvo::testing {

// The same clock time in Seoul (UTC+9 all year, no daylight saving).
inline int64_t seoul_ms(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return utc_ms(year, month, day, hour, minute, second) - 9 * 3'600'000;
}

}  // namespace kelvo::testing
