// The queue's files and their locks.
//
// Queue/pending.json under the data root holds the pending list, written whole and
// atomically; the queue inbox Queue/cloud-files-inbox under the Cloud Files data root
// (os/folders/known_folders.h) holds one entry per file as the provider wrote it.
//
// Two locks of the data root (core/data_locks.h), taken in this order:
//  - the drain lock (.locks/queue_drain.lock) around a whole drain, so the tick and a
//    "--process-queue-item" run never work on one entry at once;
//  - the list lock (.locks/pending.json.lock) around every read-modify-write of the
//    pending list (the merge, the prune, the drain's load and its rewrite). Innermost:
//    nothing else is taken while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/file_lock.h"
#include "base/io_error.h"
#include "cloud_files/queue_entry.h"

namespace kelvo::cloud_files {

inline constexpr uint64_t kPendingListMaxBytes = 33554432;  // 32 MiB
inline constexpr size_t kPendingListMaxEntries = 20000;

// "<data root>/Queue/pending.json".
std::filesystem::path pending_list_path(const std::filesystem::path& data_root);
// "<Cloud Files data root>/Queue/cloud-files-inbox".
std::filesystem::path queue_inbox_dir(const std::filesystem::path& cloud_files_root);
// "<Cloud Files data root>/Queue/CloudFiles": the provider's write-back copies, the
// only files the queue ever deletes there.
std::filesystem::path staged_copies_dir(const std::filesystem::path& cloud_files_root);

// The two locks above; each waits for its in-process mutex, then for its lock file.
IoResult<ProcessFileLock> queue_drain_lock(const std::filesystem::path& data_root);
IoResult<ProcessFileLock> queue_list_lock(const std::filesystem::path& data_root);

// The pending list at `file`, for a caller holding the list lock. Nothing queued is
// lost to one bad byte:
//  - no file (or no readable attributes): an empty list;
//  - anything but a regular file: its error ("not_a_regular_file");
//  - over 32 MiB: the file is moved aside ("<name>.oversized.<pid>.<ms>"), a line goes
//    to standard error and the trace log, and the list is empty;
//  - text that is not a well-formed JSON array: moved aside as "corrupt" the same way;
//  - an element that is refused is dropped alone, with a line; the rest is kept;
//  - past 20 000 entries the rest is dropped; each entry gets queue_entry_bound.
// A failed read is its I/O error.
IoResult<std::vector<QueueEntry>> queue_read_pending(const std::filesystem::path& file);

// Writes the pending list of `data_root` whole, atomically (queue_list_serialize),
// for a caller holding the list lock. The only writer of the list.
IoStatus pending_queue_json_write(const std::filesystem::path& data_root, const std::vector<QueueEntry>& entries);

}  // namespace kelvo::cloud_files
