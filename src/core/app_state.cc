/*
 * Builds the state for one data root, replacing the default I/O lock with one on its lock file.
 */
#include "core/app_state.h"

#include "core/data_locks.h"

namespace kelvo {

std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_root) {
  auto state = std::make_shared<AppState>();
  state->root = data_root;
  state->io_lock = std::make_shared<IoLock>(data_lock_file(data_root, "io"));
  return state;
}

}  // namespace kelvo
