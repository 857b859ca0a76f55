/*
 * Counts the processors the calling thread may run on, from its affinity mask.
 */
#include "os/process/usable_processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kelvo {

unsigned usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  // hardware_concurrency may return 0 when it cannot tell.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kelvo
