#include "core/app_state.h"

namespace kelvo {

std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_root) {
  auto state = std::make_shared<AppState>();
  state->root = data_root;
  state->io_lock = std::make_shared<IoLock>(data_root / kIoLockFileRel);
  return state;
}

}  // namespace kelvo
