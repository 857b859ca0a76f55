/*
 * Maintains a small JSON list of damaged history documents and folds it into the safety status
 * shown to the user. Adding is a read, append and rewrite under one lock; clearing deletes the
 * file under the same lock, while loading goes without it. The status function touches no disk and
 * works on a list its caller has loaded.
 */
#include "history/index/history_damage_notice_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <utility>

#include "base/file_lock.h"
#include "core/data_locks.h"
#include "core/data_paths.h"
#include "core/json_file.h"

namespace kelvo::history {
namespace {

std::mutex& notice_mutex() {
  static auto* mutex = new std::mutex;  // lives to the end of the process
  return *mutex;
}

// The mutex is shared by all data roots, so threads working on different roots still wait for each
// other here.
IoResult<ProcessFileLock> notice_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(notice_mutex(), data_lock_file(data_root, "history_damage_notice.json"));
}

// A missing file, a failed read and malformed JSON all come back as nullopt, so callers can't tell
// them apart.
std::optional<HistoryDamageNotice> read_notice(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kHistoryDamageNoticeRel);
  if (!bytes.ok()) return std::nullopt;
  auto notice = kit::read_json_text<HistoryDamageNotice>(*bytes);
  if (!notice.ok()) return std::nullopt;
  return std::move(notice).value();
}

}  // namespace

void history_damage_notice_add(const std::filesystem::path& data_root, DamagedHistoryFile file) {
  auto lock = notice_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "[history] damage notice not saved: " << io_error_code(lock.error()) << std::endl;
    return;
  }
  HistoryDamageNotice notice = read_notice(data_root).value_or(HistoryDamageNotice{});
  notice.files.push_back(std::move(file));
  // New entries go to the back, so the excess is cut from the front. With a limit of 3 and 4
  // entries, end - 3 is begin + 1 and just the oldest goes.
  if (notice.files.size() > kHistoryDamageNoticeMaxFiles) {
    notice.files.erase(notice.files.begin(),
                       notice.files.end() - static_cast<std::ptrdiff_t>(kHistoryDamageNoticeMaxFiles));
  }
  if (auto saved = write_json_atomic(data_root, kHistoryDamageNoticeRel, notice); !saved.ok()) {
    std::cerr << "[history] damage notice not saved: " << io_error_code(saved.error()) << std::endl;
  }
}

std::optional<HistoryDamageNotice> history_damage_notice_load(const std::filesystem::path& data_root) {
  auto notice = read_notice(data_root);
  if (!notice || notice->files.empty()) return std::nullopt;
  return notice;
}

void history_damage_notice_clear(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kHistoryDamageNoticeRel);
  // Checked before locking, so the case of no notice never waits for the lock.
  if (!path.ok() || ::access(path->c_str(), F_OK) != 0) return;
  auto lock = notice_lock(data_root);
  if (!lock.ok()) return;
  (void)::unlink(path->c_str());
}

SafetyStatus safety_with_damage_notice(SafetyStatus status, const std::optional<HistoryDamageNotice>& notice) {
  if (!notice || notice->files.empty()) return status;
  if (status.level == "safe") status.level = "risky";
  status.subtitle = std::string(kDamagedHistorySubtitle);
  // The maximum starts from the status's own time, which therefore never moves back: 100 with
  // files at 90 and 120 gives 120.
  for (const DamagedHistoryFile& file : notice->files) status.last_updated_ms = std::max(status.last_updated_ms, file.at_ms);
  return status;
}

}  // namespace kelvo::history
