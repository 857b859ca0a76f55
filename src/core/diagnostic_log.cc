#include "core/diagnostic_log.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/rotated_log.h"

namespace kelvo {

void diagnostic_log(const AppState& state, std::string_view line) {
  if (state.root.empty()) return;
  const std::filesystem::path log = state.root / kDiagnosticLogRel;
  std::error_code ec;
  // Only the Logs folder itself is made: a data root that is gone stays gone.
  if (!std::filesystem::is_directory(log.parent_path(), ec) && std::filesystem::is_directory(state.root, ec)) {
    std::filesystem::create_directory(log.parent_path(), ec);
  }
  const std::shared_ptr<const Clock> clock =
      state.services && state.services->clock ? state.services->clock : system_clock_service();
  std::string text = local_timestamp_text(*clock);
  text.push_back(' ');
  text.append(line);
  append_rotated_log_line(log, text, kDiagnosticLogRotateBytes);
}

}  // namespace kelvo
