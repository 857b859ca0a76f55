// Urgent downloads worked straight from the queue inbox, before the merge.
//
// An open through the mount waits for its download record; taken into the pending
// list first, it would wait for that list's synced rewrite (and, under write-back, for
// everything the disk has to write first). A download changes nothing a crash could
// lose, so an urgent "download" record of a registered drive, in a file named as the
// provider names them ("download-<ms>-<pid>-<n>.json"), is worked where it lies (at
// most four a pass, the oldest names first, under the drain lock): one that
// succeeds is deleted; one that fails is rewritten with that try (attempts, lastError
// and the back-off's nextAttemptAt, as the drain keeps a failure) and, like any other
// record, stays for the merge, so it is tried once a pass and its retries and drop
// rules are the drain's. A record already tried is never worked here again.
#pragma once

#include <cstdint>

#include "cloud_files/entry_dispatch.h"

namespace kelvo::cloud_files {

inline constexpr uint64_t kInboxDownloadsPerPass = 4;

// Works the urgent download records waiting in the inbox; how many succeeded.
// `work` stands for the entry types' work in tests (unset: queue_process_entry's own).
uint64_t queue_work_inbox_downloads(const QueueEnv& env, const EntryWork& work = {});

}  // namespace kelvo::cloud_files
