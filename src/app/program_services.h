// The services of the running programs (the desktop program and kelvo-invoke).
#pragma once

#include <memory>

#include "core/services.h"

namespace kelvo {

// Services over the real system: the Secret Service keyring (or, when
// `memory_keyring`, one kept in memory for this process), the system's mount table,
// the runtime's task pool, the activity log, and `events` as the event sink.
std::shared_ptr<Services> make_program_services(std::shared_ptr<AppHandle> events, bool memory_keyring = false);

}  // namespace kelvo
