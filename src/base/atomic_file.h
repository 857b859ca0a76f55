// Whole-file reads and atomic whole-file writes of the program's state files.
//
// A write goes to a temporary file beside the target, is synced, and is moved over
// the target, so a reader sees either the old or the new complete file. Neither
// function takes a lock: concurrent writes of one file are serialised by callers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kelvo {

// When a write reaches the disk: `now`, synced (the file and its folder) before the
// write returns; `by_group_sync`, left to one later sync of the whole file system that
// the writer's caller owes before anything relies on the write (a batch of captures:
// core/group_commit.h); `name_by_group_sync`, the file's bytes synced before it takes
// its name, the name (the folder) left to the caller's later sync, so a power cut
// keeps the old or the new complete file, never a torn one. Either way a reader sees
// the old or the new complete file.
enum class Durability { now, by_group_sync, name_by_group_sync };

// Whether a write with `durability` syncs its bytes, or its folder, before it returns.
constexpr bool durability_syncs_bytes(Durability durability) { return durability != Durability::by_group_sync; }
constexpr bool durability_syncs_name(Durability durability) { return durability == Durability::now; }

// The largest file read_file_capped reads by default (64 MiB).
inline constexpr uint64_t kReadFileCap = 67108864;

// Replaces the file at `target` with `bytes`: creates missing parent folders, writes and syncs a temporary file (named
// by atomic_temp_name) in the target's folder, renames it over the target and syncs
// the folder. On a failed write, sync or rename the target keeps its old content and
// the temporary file is deleted; nothing of the write is left in the folder.
// A write that makes no progress fails with kind write_zero.
// A target without a file name ("", ".", "..") is "invalid_path".
// With Durability::by_group_sync neither the temporary file nor the folder is synced:
// the rename still replaces the target whole, and a later sync of the file system
// (core/group_commit.h) makes the write durable. The new file gets `mode` (less the
// process's umask): by default 0600, as the program's own state files are private to
// the user, and missing folders are made private (base/create_dirs.h).
IoStatus write_file_atomic_at(const std::filesystem::path& target, std::string_view bytes,
                              Durability durability = Durability::now, mode_t mode = 0600);

// Syncs the regular file at `path` (not following a final link), then its folder, so
// that its bytes and its name are on the disk.
IoStatus sync_file_and_folder(const std::filesystem::path& path);

// Syncs the folder holding `path`, so that its name (a rename to it) is on the disk;
// the file's own bytes are not synced.
IoStatus sync_folder_of(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR; a write of nothing
// gives write_zero.
IoStatus write_all(int fd, std::string_view bytes);

// The name of the temporary file for a target named `target_file_name`: its
// extension (after the last dot, unless that dot starts the name) replaced by
// "tmp.<pid>.<ms>", or ".tmp.<pid>.<ms>" appended when it has none.
//   activity.json -> activity.tmp.P.T, pending -> pending.tmp.P.T,
//   .hidden -> .hidden.tmp.P.T
std::string atomic_temp_name(std::string_view target_file_name, int pid, uint64_t ms);

// The message of the error that read_file_capped_at gives for a path that holds no
// regular file (kind invalid_data): a FIFO, device, socket or final symbolic link.
// io_error_code passes it on as the code "not_a_regular_file".
inline constexpr std::string_view kNotARegularFile = "not_a_regular_file";

// The error above, and whether `error` is it.
IoError not_a_regular_file_error();
bool is_not_a_regular_file(const IoError& error);

// The whole content of the regular file at `path`. The file is opened read-only,
// non-blocking and without following a final link, then judged on the opened
// descriptor, so no stat-then-open race: a failure to open is returned unchanged
// (kind not_found for a missing file); a folder gives EISDIR's error; anything else
// but a regular file (a FIFO, device, socket, or a final symbolic link, wherever it
// points) gives not_a_regular_file_error() and is never read, so it never blocks; a
// file larger than `cap` gives kind invalid_data, message "file_too_large", before a
// byte is read, and so does one that grows past `cap` meanwhile (reading stops at
// cap + 1 bytes). Logs nothing.
IoResult<std::string> read_file_capped_at(const std::filesystem::path& path, uint64_t cap = kReadFileCap);

// The whole content of the open file `fd`, judged and read as read_file_capped_at
// judges and reads the file it opens (read by offset from the start, so the
// descriptor's own offset neither matters nor moves). The descriptor stays open.
IoResult<std::string> read_open_file_capped(int fd, uint64_t cap = kReadFileCap);

// Test seam: makes write_file_atomic misbehave on purpose, so tests can reach its
// failure paths. Process-wide; a test sets it and puts back `none` when done.
enum class AtomicWriteFault {
  none,
  write_error,             // the first write fails with EIO
  write_no_progress,       // every write reports 0 bytes written
  write_interrupted_once,  // the first write fails with EINTR, later ones work
  sync_error,              // the file sync fails with EIO
  folder_sync_error,       // the folder's sync after the rename fails with EIO (the file is in place)
};
void set_atomic_write_fault_for_testing(AtomicWriteFault fault);

}  // namespace kelvo
