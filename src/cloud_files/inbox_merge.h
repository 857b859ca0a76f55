// The inbox merge and the start-up prune.
//
// The merge moves the provider's records from the queue inbox into the pending list:
// each "*.json" file (extension exactly as written) holds one entry. A record for work
// the list already holds (queue_work_key) is dropped as a duplicate; the others join
// the list in the order the provider made them: the list is kept ordered by each
// entry's sequence (entry_order), so a record merged late (listed after a later one)
// still takes its place before it. Records without a sequence (an older provider's,
// made before any numbered one) order before the numbered ones, among themselves by
// the number in their file name (the time they were written) and then the name. When
// more than 1000 wait, the 1000 first by that same file-name number are taken (the
// provider puts the sequence there). The list is written once, under the list lock, and only
// then are the merged files deleted. An inbox file never blocks the others: one over
// 1 MiB, not UTF-8, not a regular file, or refused and older than 5 s is moved to
// cloud-files-inbox/rejected/ with a "<name>.reason" text beside it. A refused file
// younger than that may still be being written: it stays for the next pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/io_error.h"

namespace kelvo::cloud_files {

inline constexpr uint64_t kInboxFileMaxBytes = 1048576;
inline constexpr size_t kInboxFilesPerMerge = 1000;
inline constexpr int64_t kInboxRefusedGraceMs = 5000;

// The number after the first "-" of an inbox file's name (the provider's
// "<kind>-<sequence>-<pid>-<n>.json"; an older one's milliseconds), 0 when there is none.
uint64_t inbox_file_number(const std::filesystem::path& file);

// Merges at most 1000 inbox files of `cloud_files_root` into the pending list of
// `data_root`; returns the number of entries appended. Errors: the inbox folder's
// listing, the pending list's read or write (nothing is deleted then).
IoResult<uint64_t> queue_merge_inbox(const std::filesystem::path& data_root,
                                     const std::filesystem::path& cloud_files_root);

// Removes the pending entries whose domainId names no registered drive, keeping the
// order of the rest; writes the list and the line "[queue] pruned_unknown_domain
// count=<n>" only when something was removed. No pending list: 0, the registry left
// unread. Errors: the registry's (kind other, its text), the list's read or write.
IoResult<uint64_t> queue_prune_unknown_domains(const std::filesystem::path& data_root);

}  // namespace kelvo::cloud_files
