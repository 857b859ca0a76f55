// The drain: the queue's worker. It reads the pending list, drops the entries that
// can never succeed, processes the due entries in priority order (entry_dispatch.h),
// reschedules failures with a back-off, and writes the list back, keeping the entries
// that other writers added meanwhile.
//
// A drain holds the drain lock (queue_files.h) from start to end, and the list lock
// around its load and around its rewrite; entry processing runs between the two,
// under the drain lock alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud_files/entry_dispatch.h"

namespace kelvo::cloud_files {

// What the drain reports for each success.
struct QueueSignal {
  std::string domain_id;
  std::string drive_label;  // the drive's trimmed name, or "드라이브"
  std::optional<std::string> detail;

  bool operator==(const QueueSignal&) const = default;
};

struct DrainRequest {
  std::optional<std::string> domain_filter;
  std::optional<std::string> item_filter;
  std::optional<uint64_t> limit;                   // successes
  std::optional<std::vector<std::string>> types;   // none: every type
  // The clock in seconds since the Unix epoch (whole milliseconds); unset: the system's.
  std::function<double()> now_for_testing;
  // The entry types' work; unset: queue_process_entry's own.
  EntryWork work_for_testing;
  // Runs once the drain has loaded its list, before any entry is processed (tests).
  std::function<void()> after_load_for_testing;
};

struct DrainOutcome {
  uint64_t processed = 0;
  std::vector<QueueSignal> signals;
};

// The priority class 0..5 of an entry: urgent download, urgent warmup, modify with
// contents, warmup, download, everything else.
int queue_priority_class(const QueueEntry& entry);

// The entry to keep after a failure at `now`: attempts + 1 (held at its maximum),
// lastError the error's text, nextAttemptAt now + delay + jitter (Algorithms of the
// back-off: 0.5 s for the first three tries of an urgent download or warmup, 1 s for
// the first four of a warmup, else 2^n up to 30 s; the jitter is the sum of the item
// id's bytes modulo 201, in hundredths).
QueueEntry queue_reschedule(const QueueEntry& entry, const IoError& error, double now);

// One drain of the pending list of `env.root`. Errors: an unreadable pending list or
// drive registry before anything is processed, or a failed rewrite after the work.
IoResult<DrainOutcome> queue_drain(const QueueEnv& env, const DrainRequest& request);

// "processed=<n>\nsignals=<domain:label:detail,...>": what "--process-queue-item"
// prints of a drain.
std::string drain_report(const DrainOutcome& outcome);

}  // namespace kelvo::cloud_files
