/*
 * Adds time-stamped lines to the diagnostic log. Both public functions only choose a data root and
 * a clock, then share append_line(), which prepares the folder and leaves writing and rotation to
 * the rotated log helper.
 */
#include "core/diagnostic_log.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/rotated_log.h"

namespace kelvo {

namespace {

void append_line(const std::filesystem::path& data_root, const Clock& clock, std::string_view line) {
  // An empty root would make the log path relative to the working directory.
  if (data_root.empty()) return;
  const std::filesystem::path log = data_root / kDiagnosticLogRel;
  // The error_code overloads report file system failures here instead of throwing them.
  std::error_code ec;
  // Only the Logs folder itself is made: a data root that is gone stays gone.
  if (!std::filesystem::is_directory(log.parent_path(), ec) && std::filesystem::is_directory(data_root, ec)) {
    std::filesystem::create_directory(log.parent_path(), ec);
  }
  std::string text = local_timestamp_text(clock);
  text.push_back(' ');
  text.append(line);
  append_rotated_log_line(log, text, kDiagnosticLogRotateBytes);
}

}  // namespace

void diagnostic_log(const AppState& state, std::string_view line) {
  // Falls back to the system clock when the state has no services or they carry no clock.
  const std::shared_ptr<const Clock> clock =
      state.services && state.services->clock ? state.services->clock : system_clock_service();
  append_line(state.root, *clock, line);
}

void diagnostic_log_at(const std::filesystem::path& data_root, std::string_view line) {
  append_line(data_root, *system_clock_service(), line);
}

}  // namespace kelvo
