// Wall-clock time in Unix milliseconds, the time unit of every stored record.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvo {

// The current time in milliseconds since 1970-01-01T00:00:00Z; 0 while the system
// clock reads earlier than that.
uint64_t now_ms();

// Milliseconds since the Unix epoch of `t`, rounded down; 0 for a time before it.
uint64_t unix_ms_from(std::chrono::system_clock::time_point t);

}  // namespace kelvo
