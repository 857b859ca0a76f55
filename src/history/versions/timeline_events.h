// The event that tells the pages a file's timeline changed.
#pragma once

#include "core/services.h"

namespace kelvo::history {

// Emits "history:timeline-changed" with the payload {} through the services' event
// sink; does nothing while no sink exists (before the window). Never fails.
void emit_history_timeline_changed(const Services& services);

}  // namespace kelvo::history
