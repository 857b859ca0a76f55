#include "cloud_files/inbox_downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "base/record_kit/record_io.h"
#include "cloud_files/inbox_merge.h"
#include "cloud_files/queue_drain.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/queue_trace.h"
#include "drives/drive_registry.h"

namespace kelvo::cloud_files {

namespace {

struct WaitingDownload {
  std::filesystem::path file;
  QueueEntry entry;
};

// The urgent download records in the inbox, the oldest names first (the provider
// names its records by their time), at most a pass's share.
std::vector<WaitingDownload> waiting_downloads(const std::filesystem::path& inbox) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(inbox, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& p = it->path();
    if (p.extension() == ".json" && p.filename().string().starts_with("download-")) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  std::vector<WaitingDownload> out;
  for (const std::filesystem::path& file : files) {
    if (out.size() >= kInboxDownloadsPerPass) break;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // the merge judges it
    auto text = read_file_capped_at(file, kInboxFileMaxBytes);
    if (!text.ok() || !is_valid_utf8(*text)) continue;
    auto parsed = queue_entry_parse(*text);
    if (!parsed.ok() || parsed->type != "download" || !entry_is_urgent(*parsed)) continue;
    if (parsed->attempts > 0) continue;  // tried here once: the merge and the drain's back-off own it
    out.push_back({file, std::move(parsed).value()});
  }
  return out;
}

double seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) / 1000.0;
}

}  // namespace

uint64_t queue_work_inbox_downloads(const QueueEnv& env, const EntryWork& work) {
  std::vector<WaitingDownload> waiting = waiting_downloads(queue_inbox_dir(env.cloud_files_root));
  if (waiting.empty()) return 0;
  auto drain_lock = queue_drain_lock(env.root);
  if (!drain_lock.ok()) return 0;
  auto drives = load_drives(env.root);
  if (!drives.ok()) return 0;
  uint64_t done = 0;
  for (const WaitingDownload& w : waiting) {
    const bool registered = std::any_of(drives->begin(), drives->end(),
                                        [&](const Drive& d) { return d.id == w.entry.domain_id; });
    if (!registered) continue;  // the drain's drop rule, after the merge
    queue_trace_entry(env.root, "start", w.entry);
    QueueOutcome result = queue_process_entry(env, *drives, w.entry, work);
    if (!result.ok()) {
      // The record takes the try as the drain would keep it (attempts, lastError, the
      // back-off's nextAttemptAt): merged in this very pass, it is not tried again
      // before it is due.
      const QueueEntry tried = queue_reschedule(w.entry, result.error(), seconds_now());
      (void)write_file_atomic_at(w.file, kit::to_json_compact(tried) + "\n", Durability::by_group_sync);
      queue_say(env.root, "[queue] error itemId=" + w.entry.item_id + " err=" + result.error().message +
                              " (left for the merge)");
      continue;
    }
    queue_trace_entry(env.root, "success", w.entry);
    (void)::unlink(w.file.c_str());
    ++done;
  }
  return done;
}

}  // namespace kelvo::cloud_files
