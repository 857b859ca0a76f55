/*
 * Keeps a persistent list of file versions still owed to the cloud, in one JSON file. Reads and
 * changes both take the ledger lock first and then load the list, which is rebuilt from the
 * history documents if its file is missing or unreadable as a ledger. Changes run as a callback on
 * the loaded list, and the file is rewritten only when the callback reports a difference. Errors
 * end here as lines on standard error, so callers see just an empty list or false.
 */
#include "history/index/cloud_upload_ledger.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// The mutex is not recursive, so code that already holds this lock, such as a change callback,
// must not call the public ledger functions.
IoResult<ProcessFileLock> ledger_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(ledger_mutex(), data_lock_file(data_root, "cloud_upload_pending.json"));
}

// Stricter than version_waits_for_cloud_upload: a version with a snapshot but no upload state
// waits by that test, yet is left out of a rebuilt ledger.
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
      // held_by stays empty, so a rebuilt entry is held by no run.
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
    // Any other read error leaves the file alone: a rebuild here would write over a ledger that
    // may be intact, and lose its holds.
    return std::move(bytes).take_failure();
  }
  Ledger made = ledger_from_documents(data_root);
  if (auto written = write_json_atomic(data_root, kCloudUploadPendingRel, made); !written.ok())
    return std::move(written).take_failure();
  return made;
}

// `change` edits the loaded list and returns whether it altered it. False skips the write and
// still counts as success.
template <typename Change>
bool change_ledger(const std::filesystem::path& data_root, Change change) {
  auto lock = ledger_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "cloud upload ledger write failed: " << lock.error().message << "\n";
    return false;
  }
  auto ledger = load(data_root);
  if (!ledger.ok()) {
    std::cerr << "cloud upload ledger write failed: " << ledger.error().message << "\n";
    return false;
  }
  if (!change(*ledger)) return true;
  if (auto written = write_json_atomic(data_root, kCloudUploadPendingRel, *ledger); !written.ok()) {
    std::cerr << "cloud upload ledger write failed: " << written.error().message << "\n";
    return false;
  }
  return true;
}

}  // namespace

// Either sign of arrival is enough: a version marked "failed" that has a cloud version id does not
// wait, nor does a "synced" one without an id.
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

const std::string& cloud_upload_run_token() {
  // Set once, on the first call, so holds written earlier in this run keep matching. Pid 4321
  // gives "4321.<milliseconds>"; the time tells apart runs that were given the same pid.
  static const std::string token = std::to_string(::getpid()) + "." +
                                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
  return token;
}

bool cloud_upload_held_here(const PendingCloudUpload& entry) {
  return entry.held_by.has_value() && *entry.held_by == cloud_upload_run_token();
}

bool cloud_upload_ledger_add(const std::filesystem::path& data_root, const PendingCloudUpload& entry) {
  if (is_blank(entry.drive_id) || is_blank(entry.file_name) || is_blank(entry.version_id)) return false;
  return change_ledger(data_root, [&](Ledger& ledger) {
    // Equality ignores held_by, so this finds the entry whatever its hold.
    auto listed = std::find(ledger.begin(), ledger.end(), entry);
    if (listed == ledger.end()) {
      ledger.push_back(entry);
      return true;
    }
    // Only a listed hold met by an entry without one changes anything. An unheld entry does not
    // become held, and an existing hold keeps its first token.
    if (!listed->held_by.has_value() || entry.held_by.has_value()) return false;
    listed->held_by.reset();
    return true;
  });
}

void cloud_upload_ledger_remove(const std::filesystem::path& data_root, const std::vector<PendingCloudUpload>& entries) {
  if (entries.empty()) return;
  // Ordering ignores holds too, so an entry is removed even if its held_by differs from the one
  // passed in.
  const std::set<PendingCloudUpload> gone(entries.begin(), entries.end());
  change_ledger(data_root, [&](Ledger& ledger) {
    return std::erase_if(ledger, [&](const PendingCloudUpload& e) { return gone.count(e) != 0; }) != 0;
  });
}

}  // namespace kelvo::history
