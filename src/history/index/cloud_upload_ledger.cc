#include "history/index/cloud_upload_ledger.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>

#include "base/file_lock.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "core/data_files.h"
#include "core/data_locks.h"
#include "core/data_paths.h"
#include "core/json_file.h"
#include "history/index/history_index_rebuild.h"

namespace kelvo::history {
namespace {

using Ledger = std::vector<PendingCloudUpload>;

std::mutex& ledger_mutex() {
  static auto* mutex = new std::mutex;  // lives to the end of the process
  return *mutex;
}

IoResult<ProcessFileLock> ledger_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(ledger_mutex(), data_lock_file(data_root, "cloud_upload_pending.json"));
}

bool waits_as_stored(const LocalHistoryVersion& v) {
  if (!v.cloud_upload_state.has_value()) return false;
  const std::string& state = *v.cloud_upload_state;
  return (state == "pending" || state == "failed") && version_waits_for_cloud_upload(v);
}

// Every version of every document that waits for its upload, as the stored states say.
Ledger ledger_from_documents(const std::filesystem::path& data_root) {
  Ledger made;
  each_history_document(data_root, [&](const LocalHistory& doc) {
    for (const LocalHistoryVersion& v : doc.versions) {
      if (waits_as_stored(v)) made.push_back({doc.drive_id, doc.file_name, v.id});
    }
  });
  return made;
}

void set_aside(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kCloudUploadPendingRel);
  if (!path.ok()) return;
  auto backup = move_aside(*path, "corrupt");
  if (backup.ok()) {
    std::cerr << "cloud upload ledger moved aside (backup=" << backup->filename().string() << ")\n";
  } else {
    std::cerr << "cloud upload ledger could not be moved aside: " << backup.error().message << "\n";
  }
}

// The ledger under its lock: as stored, or made from the documents (and written) when
// missing or damaged.
IoResult<Ledger> load(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kCloudUploadPendingRel);
  if (bytes.ok()) {
    auto stored = kit::read_json_text<Ledger>(*bytes);
    if (stored.ok()) return std::move(stored).value();
    (void)json_parse_failure(kCloudUploadPendingRel, stored.error());
    set_aside(data_root);
  } else if (bytes.error().kind != IoErrorKind::not_found) {
    return std::move(bytes).take_failure();
  }
  Ledger made = ledger_from_documents(data_root);
  if (auto written = write_json_atomic(data_root, kCloudUploadPendingRel, made); !written.ok())
    return std::move(written).take_failure();
  return made;
}

template <typename Change>
void change_ledger(const std::filesystem::path& data_root, Change change) {
  auto lock = ledger_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "cloud upload ledger write failed: " << lock.error().message << "\n";
    return;
  }
  auto ledger = load(data_root);
  if (!ledger.ok()) {
    std::cerr << "cloud upload ledger write failed: " << ledger.error().message << "\n";
    return;
  }
  if (!change(*ledger)) return;
  if (auto written = write_json_atomic(data_root, kCloudUploadPendingRel, *ledger); !written.ok()) {
    std::cerr << "cloud upload ledger write failed: " << written.error().message << "\n";
  }
}

}  // namespace

bool version_waits_for_cloud_upload(const LocalHistoryVersion& v) {
  if (is_blank(v.snapshot_rel)) return false;
  if (v.cloud_version_id.has_value() && !is_blank(*v.cloud_version_id)) return false;
  return !(v.cloud_upload_state.has_value() && *v.cloud_upload_state == "synced");
}

std::vector<PendingCloudUpload> cloud_upload_ledger_entries(const std::filesystem::path& data_root) {
  auto lock = ledger_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "cloud upload ledger read failed: " << lock.error().message << "\n";
    return {};
  }
  auto ledger = load(data_root);
  if (!ledger.ok()) {
    std::cerr << "cloud upload ledger read failed: " << ledger.error().message << "\n";
    return {};
  }
  return std::move(ledger).value();
}

void cloud_upload_ledger_add(const std::filesystem::path& data_root, const PendingCloudUpload& entry) {
  if (is_blank(entry.drive_id) || is_blank(entry.file_name) || is_blank(entry.version_id)) return;
  change_ledger(data_root, [&](Ledger& ledger) {
    if (std::find(ledger.begin(), ledger.end(), entry) != ledger.end()) return false;
    ledger.push_back(entry);
    return true;
  });
}

void cloud_upload_ledger_remove(const std::filesystem::path& data_root, const std::vector<PendingCloudUpload>& entries) {
  if (entries.empty()) return;
  const std::set<PendingCloudUpload> gone(entries.begin(), entries.end());
  change_ledger(data_root, [&](Ledger& ledger) {
    return std::erase_if(ledger, [&](const PendingCloudUpload& e) { return gone.count(e) != 0; }) != 0;
  });
}

}  // namespace kelvo::history
