/*
 * Formats queue events as single lines and appends them to the trace file, keeping no state
 * between calls. The functions that also write to standard error do so first and then go through
 * queue_trace, which drops the line when the file cannot be opened, so logging does not hold up
 * the queue's work.
 */
#include "cloud_files/queue_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/atomic_file.h"
#include "core/data_paths.h"

namespace kelvo::cloud_files {

namespace {

std::string entry_line(std::string_view stage, const QueueEntry& e, std::string_view target) {
  std::string line = "[queue] ";
  line.append(stage);
  line += " type=" + e.type + " itemId=" + e.item_id + " parentItemId=" + e.parent_item_id.value_or("");
  line += " targetPath=";
  line.append(target);
  line += " attempts=" + std::to_string(e.attempts) + " lastError=" + e.last_error.value_or("");
  return line;
}

}  // namespace

std::filesystem::path queue_trace_path(const std::filesystem::path& data_root) {
  return data_root / "Logs" / "queue_trace.log";
}

void queue_trace(const std::filesystem::path& data_root, std::string_view line) {
  const std::filesystem::path file = queue_trace_path(data_root);
  struct stat st {};
  // Checked before the append, so a file of 4194303 bytes still takes one more line and ends
  // slightly over the limit.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= kQueueTraceRotateBytes) {
    const std::filesystem::path old = file.string() + ".1";
    (void)::rename(file.c_str(), old.c_str());
  }
  // O_APPEND puts each write at the current end even when two programs log at once. O_NOFOLLOW
  // refuses a link in the file's place, and O_NONBLOCK makes a pipe without a reader fail instead
  // of hanging the caller.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  (void)write_all(fd, text);
  ::close(fd);
}

void queue_say(const std::filesystem::path& data_root, std::string_view line) {
  std::cerr << line << '\n';
  queue_trace(data_root, line);
}

void queue_trace_entry(const std::filesystem::path& data_root, std::string_view stage, const QueueEntry& entry) {
  if (!is_known_entry_type(entry.type)) return;
  const std::string label = entry.target_path ? log_path_label(*entry.target_path) : std::string();
  std::cerr << entry_line(stage, entry, label) << '\n';
  queue_trace(data_root, entry_line(stage, entry, entry.target_path.value_or("")));
}

}  // namespace kelvo::cloud_files
