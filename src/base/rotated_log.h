// A log file of one UTF-8 line per call, each ending in a single line feed, kept to a
// size: at `rotate_bytes` the file moves aside to the same name with ".1" (replacing an
// older one) before the next line, so at most two files of a log exist. The watcher's
// log and the program's diagnostic log are both written through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace kelvo {

// Appends `line` and a line feed to `log`. Never fails towards the caller: a missing
// folder (not created here) or an unwritable file loses the line. A line feed or
// carriage return inside `line` is written as the two characters "\n" or "\r", so every
// call stays one line and no name inside it can forge another. Calls of this process
// are serialised, so two writers never move the same full log aside twice.
void append_rotated_log_line(const std::filesystem::path& log, std::string_view line, uint64_t rotate_bytes);

// The local time of `clock`'s wall reading as "YYYY-MM-DD HH:MM:SS.mmm" (24-hour
// clock, three-digit milliseconds), the time at the head of a log line.
std::string local_timestamp_text(const Clock& clock);

}  // namespace kelvo
