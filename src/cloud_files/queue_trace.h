// The queue's trace log: Logs/queue_trace.log under the data root, one line per
// event, kept below 4 MiB by moving a full file to Logs/queue_trace.log.1 (one old
// file, replaced). Every line is opened, appended and closed on its own, so the
// desktop program and a "--process-queue-item" run can both append, and nothing is
// buffered. Writing never fails towards the caller; without a Logs folder the line is
// lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "cloud_files/queue_entry.h"

namespace kelvo::cloud_files {

// A file of this many bytes or more is moved aside before the next line.
inline constexpr uint64_t kQueueTraceRotateBytes = 4194304;

// "<data root>/Logs/queue_trace.log".
std::filesystem::path queue_trace_path(const std::filesystem::path& data_root);

// Appends `line` and a line feed to the trace file.
void queue_trace(const std::filesystem::path& data_root, std::string_view line);

// Writes `line` to standard error and appends it to the trace file.
void queue_say(const std::filesystem::path& data_root, std::string_view line);

// The entry line "[queue] <stage> type= itemId= parentItemId= targetPath= attempts=
// lastError=" (absent members empty) for an entry of a known type: to standard error
// with the target path's short label (log_path_label), to the trace file in full.
// Entries of other types write nothing.
void queue_trace_entry(const std::filesystem::path& data_root, std::string_view stage, const QueueEntry& entry);

}  // namespace kelvo::cloud_files
