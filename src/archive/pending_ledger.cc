#include "archive/pending_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>

#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"
#include "core/data_files.h"
#include "core/data_locks.h"
#include "core/data_paths.h"
#include "core/json_file.h"

namespace kelvo::archive {
namespace {

std::mutex& ledger_mutex() {
  static auto* mutex = new std::mutex;  // lives to the end of the process
  return *mutex;
}

void ledger_set_aside(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kTimelineArchivePendingRel);
  if (!path.ok()) return;
  auto backup = move_aside(*path, "corrupt");
  if (backup.ok()) {
    std::cerr << "archive pending sync ledger moved aside (backup=" << backup->filename().string() << ")\n";
  } else {
    std::cerr << "archive pending sync ledger could not be moved aside: " << backup.error().message << "\n";
  }
}

}  // namespace

bool timeline_archive_pending_exists(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kTimelineArchivePendingRel);
  if (!path.ok()) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0 || errno != ENOENT;
}

IoResult<ProcessFileLock> timeline_archive_pending_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(ledger_mutex(), data_lock_file(data_root, "timeline_archive_pending.json"));
}

PendingLedger timeline_archive_pending_read(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kTimelineArchivePendingRel);
  if (!bytes.ok()) return {};
  auto ledger = kit::read_json_text<PendingLedger>(*bytes);
  if (!ledger.ok()) {
    (void)json_parse_failure(kTimelineArchivePendingRel, ledger.error());
    ledger_set_aside(data_root);
    return {};
  }
  return std::move(ledger).value();
}

IoStatus timeline_archive_pending_save(const std::filesystem::path& data_root, const PendingLedger& ledger) {
  if (!ledger.empty()) return write_json_atomic(data_root, kTimelineArchivePendingRel, ledger);
  auto path = resolve_data_path(data_root, kTimelineArchivePendingRel);
  if (!path.ok()) return std::move(path).take_failure();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return failure(IoError::from_errno(errno));
  return {};
}

void timeline_archive_pending_add(const std::filesystem::path& data_root, std::string_view drive_id,
                                  std::string_view file_name) {
  PendingArchiveFile entry{std::string(trim_unicode_whitespace(drive_id)),
                           std::string(trim_unicode_whitespace(file_name))};
  if (entry.drive_id.empty() || entry.file_name.empty()) return;
  auto lock = timeline_archive_pending_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << lock.error().message << "\n";
    return;
  }
  PendingLedger ledger = timeline_archive_pending_read(data_root);
  if (std::find(ledger.begin(), ledger.end(), entry) != ledger.end()) return;
  ledger.push_back(std::move(entry));
  if (ledger.size() > kPendingLedgerMaxEntries) {
    ledger.erase(ledger.begin(), ledger.end() - static_cast<std::ptrdiff_t>(kPendingLedgerMaxEntries));
  }
  if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << saved.error().message << "\n";
  }
}

void timeline_archive_clear_pending(const std::filesystem::path& data_root, std::string_view drive_id,
                                    std::string_view file_name) {
  if (!timeline_archive_pending_exists(data_root)) return;
  auto lock = timeline_archive_pending_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "archive pending sync ledger clear failed: " << lock.error().message << "\n";
    return;
  }
  PendingLedger ledger = timeline_archive_pending_read(data_root);
  const auto removed = std::erase_if(ledger, [&](const PendingArchiveFile& e) {
    return e.drive_id == drive_id && e.file_name == file_name;
  });
  if (removed == 0) return;
  if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
    std::cerr << "archive pending sync ledger clear failed: " << saved.error().message << "\n";
  }
}

}  // namespace kelvo::archive
