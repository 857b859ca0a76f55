/*
 * Sends the timeline event in two forms that differ only in their payload, through the services
 * passed in.
 */
#include "history/versions/timeline_events.h"

namespace kelvo::history {

void emit_history_timeline_changed(const Services& services) { services.emit(kHistoryTimelineChangedEvent, "{}"); }

void emit_history_thumbnails_attached(const Services& services) {
  services.emit(kHistoryTimelineChangedEvent, kThumbnailsAttachedPayload);
}

}  // namespace kelvo::history
