/*
 * Locates the queue's files under their roots, hands out its two locks, and turns the pending
 * list's bytes into bounded entries and back. A read tells two kinds of trouble apart: a list with
 * unusable content is moved aside and answered with an empty one, so the queue keeps working,
 * while a failed read goes back to the caller as an error. Neither reading nor writing takes a
 * lock, so a caller that changes the list has to hold the list lock from its read through its
 * write.
 */
#include "cloud_files/queue_files.h"

#include <sys/stat.h>

#include <iostream>
#include <mutex>
#include <string>

#include "base/atomic_file.h"
#include "base/move_aside.h"
#include "cloud_files/queue_trace.h"
#include "core/data_locks.h"

namespace kelvo::cloud_files {

namespace {

// Separate from list_mutex() because a drain holds this one while it takes the list lock for its
// load and rewrite; a single shared std::mutex would block on the second acquire.
std::mutex& drain_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& list_mutex() {
  static std::mutex m;
  return m;
}

// The data root of a pending list: two folders up (Queue/pending.json).
std::filesystem::path data_root_of(const std::filesystem::path& file) { return file.parent_path().parent_path(); }

// Moves the list aside for `reason`, telling standard error and the trace log.
void set_aside(const std::filesystem::path& file, std::string_view reason, std::string_view why) {
  auto moved = move_aside(file, reason);
  std::string line = "[queue] pending list " + std::string(reason) + " (" + std::string(why) + "), ";
  line += moved.ok() ? "moved aside to " + moved->filename().string() : "could not move it aside: " + moved.error().message;
  line += "; the queue goes on empty";
  std::cerr << line << '\n';
  queue_trace(data_root_of(file), line);
}

}  // namespace

std::filesystem::path pending_list_path(const std::filesystem::path& data_root) {
  return data_root / "Queue" / "pending.json";
}

std::filesystem::path queue_inbox_dir(const std::filesystem::path& cloud_files_root) {
  return cloud_files_root / "Queue" / "cloud-files-inbox";
}

std::filesystem::path staged_copies_dir(const std::filesystem::path& cloud_files_root) {
  return cloud_files_root / "Queue" / "CloudFiles";
}

IoResult<ProcessFileLock> queue_drain_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(drain_mutex(), data_lock_file(data_root, "queue_drain"));
}

IoResult<ProcessFileLock> queue_list_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(list_mutex(), data_lock_file(data_root, "pending.json"));
}

IoResult<std::vector<QueueEntry>> queue_read_pending(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::vector<QueueEntry>{};
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kPendingListMaxBytes) {
    set_aside(file, "oversized", std::to_string(st.st_size) + " bytes");
    return std::vector<QueueEntry>{};
  }
  auto bytes = read_file_capped_at(file, kPendingListMaxBytes);
  if (!bytes.ok()) {
    // The file can grow between the lstat and the read, so the read's own cap is checked as well.
    if (bytes.error().message == "file_too_large") {
      set_aside(file, "oversized", "grew past 32 MiB");
      return std::vector<QueueEntry>{};
    }
    if (bytes.error().kind == IoErrorKind::not_found) return std::vector<QueueEntry>{};
    // Not an empty list: a caller that writes back what it was given would then wipe entries still
    // on disk.
    return std::move(bytes).take_failure();
  }
  auto parsed = queue_list_parse(*bytes);
  if (!parsed.ok()) {
    set_aside(file, "corrupt", parsed.error());
    return std::vector<QueueEntry>{};
  }
  const std::filesystem::path root = data_root_of(file);
  for (const std::string& dropped : parsed->dropped) {
    const std::string line = "[queue] pending list dropped " + dropped;
    std::cerr << line << '\n';
    queue_trace(root, line);
  }
  std::vector<QueueEntry> entries = std::move(parsed->entries);
  // Cuts in file order, before the bounds are applied: of 20 005 entries the last five go.
  if (entries.size() > kPendingListMaxEntries) entries.resize(kPendingListMaxEntries);
  for (QueueEntry& e : entries) queue_entry_bound(e);
  return entries;
}

IoStatus pending_queue_json_write(const std::filesystem::path& data_root, const std::vector<QueueEntry>& entries) {
  std::string bytes;
  queue_list_serialize(entries, bytes);
  return write_file_atomic_at(pending_list_path(data_root), bytes);
}

}  // namespace kelvo::cloud_files
