#include "history/versions/timeline_events.h"

namespace kelvo::history {

void emit_history_timeline_changed(const Services& services) { services.emit(kHistoryTimelineChangedEvent, "{}"); }

}  // namespace kelvo::history
