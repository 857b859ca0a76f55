#include "capture/oldest_prunable_version.h"

namespace kelvo::capture {

IoResult<std::optional<PrunableVersion>> find_oldest_prunable_version(const AppState&) {
  return std::optional<PrunableVersion>{};  // placeholder
}

}  // namespace kelvo::capture
