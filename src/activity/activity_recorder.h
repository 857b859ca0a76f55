// The activity log as the services' activity recorder: how the core's command frame
// appends entries without knowing the log.
#pragma once

#include "core/services.h"

namespace kelvo {

// A recorder that appends to Logs/activity.json of the given data root
// (activity_log_append_best_effort); a failed append is dropped after a diagnostic
// line.
ActivityRecorder activity_recorder();
// The same for several entries at once (activity_log_append_many).
ActivityBatchRecorder activity_batch_recorder();

}  // namespace kelvo
