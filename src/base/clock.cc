#include "base/clock.h"

namespace kelvo {

uint64_t unix_ms_from(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

uint64_t now_ms() { return unix_ms_from(std::chrono::system_clock::now()); }

}  // namespace kelvo
