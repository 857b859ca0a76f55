// The event that tells the pages a file's timeline changed.
#pragma once

#include <string_view>

#include "core/services.h"

namespace kelvo::history {

inline constexpr std::string_view kHistoryTimelineChangedEvent = "history:timeline-changed";

// Emits "history:timeline-changed" with the payload {} through the services' event
// sink; does nothing while no sink exists (before the window). Never fails.
void emit_history_timeline_changed(const Services& services);

// The payload of the same event when the only change is that versions got their
// thumbnails: the pages show the new pictures, while what lists versions and files
// (the tray's menu) has nothing new to show.
inline constexpr std::string_view kThumbnailsAttachedPayload = R"({"thumbnailsOnly":true})";

// Emits "history:timeline-changed" with kThumbnailsAttachedPayload, as above.
void emit_history_thumbnails_attached(const Services& services);

}  // namespace kelvo::history
