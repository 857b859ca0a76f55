// How many processors this process may run on: the ones its affinity mask allows
// (taskset, a container's CPU set), not the ones the machine has.
#pragma once

namespace kelvo {

// The processors in the calling thread's affinity mask, at least 1; the machine's count
// when the mask cannot be read.
unsigned usable_processor_count();

}  // namespace kelvo
