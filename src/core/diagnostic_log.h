// The program's diagnostic log, Logs/diagnostics.log under the data root: the timing
// lines ("[perf] <operation> key=value ...") and other lines that tell what the program
// did, for whoever looks into a problem. Standard error carries only warnings and
// errors. Each line starts with the local time; at 4 MiB the file moves aside to
// diagnostics.log.1 (base/rotated_log.h), so the log never holds more than two files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/app_state.h"

namespace kelvo {

inline constexpr std::string_view kDiagnosticLogRel = "Logs/diagnostics.log";
inline constexpr uint64_t kDiagnosticLogRotateBytes = 4'194'304;

// Appends "<local time> <line>" to the diagnostic log of `state`'s data root, making
// the Logs folder when the data root lacks it. Never fails towards the caller: a line
// that cannot be written is lost.
void diagnostic_log(const AppState& state, std::string_view line);

// The same for code that has only the data root, its time read from the system clock.
void diagnostic_log_at(const std::filesystem::path& data_root, std::string_view line);

}  // namespace kelvo
