// The event that tells the pages a file's timeline changed.
#pragma once

#include <string_view>

#include "core/services.h"

namespace kelvo::history {

inline constexpr std::string_view kHistoryTimelineChangedEvent = "history:timeline-changed";

// Emits "history:timeline-changed" with the payload {} through the services' event
// sink; does nothing while no sink exists (before the window). Never fails.
void emit_history_timeline_changed(const Services& services);

}  // namespace kelvo::history
