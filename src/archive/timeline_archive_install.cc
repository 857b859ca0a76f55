#include "archive/timeline_archive_install.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <utility>

#include "archive/archive_version_queries.h"
#include "archive/archive_writers.h"
#include "archive/file_history_lookup.h"
#include "archive/history_sync.h"
#include "archive/pending_ledger.h"
#include "history/documents/internal_paths.h"
#include "history/hooks/archive_hooks.h"

namespace kelvo::archive {
namespace {

// The files as ledger entries; a program's own storage path gets a blank entry, which
// is never noted.
std::vector<PendingArchiveFile> ledger_files(const AppState& state,
                                             std::span<const std::pair<std::string, std::string>> files) {
  std::vector<PendingArchiveFile> out;
  out.reserve(files.size());
  for (const auto& [drive_id, file_name] : files) {
    if (history::is_internal_history_path(file_name)) {
      out.push_back(PendingArchiveFile{});
    } else {
      out.push_back(PendingArchiveFile{drive_id, file_name, PendingEntryKind::note});
    }
  }
  return out;
}

class TimelineArchive final : public history::TimelineArchiveHooks {
 public:
  void before_history_write(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    archive::timeline_archive_note_history_write(state, drive_id, file_name);
  }

  std::vector<bool> before_history_writes(const AppState& state,
                                          std::span<const std::pair<std::string, std::string>> files) override {
    return archive::timeline_archive_pending_writes_noted(state.root, ledger_files(state, files));
  }

  void before_noted_history_write(const AppState& state, std::string_view drive_id,
                                  std::string_view file_name) override {
    if (history::is_internal_history_path(file_name)) return;
    archive::timeline_archive_pending_keep_note(state.root, drive_id, file_name);
  }

  void history_writes_not_made(const AppState& state,
                               std::span<const std::pair<std::string, std::string>> files) override {
    archive::timeline_archive_pending_writes_done(state.root, ledger_files(state, files));
  }

  void history_writes_left_noted(const AppState& state,
                                 std::span<const std::pair<std::string, std::string>> files) override {
    archive::timeline_archive_pending_writes_forgotten(state.root, ledger_files(state, files));
  }

  void history_write_failed(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    archive::timeline_archive_pending_write_failed(state.root, drive_id, file_name);
  }

  void history_write_not_made(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    archive::timeline_archive_pending_write_done(state.root, drive_id, file_name);
  }

  void sync_after_history_write(const AppState& state, const history::LocalHistory& doc) override {
    archive::timeline_archive_sync_after_history_write(state, doc);
  }

  void sync_changes_after_history_write(const AppState& state, const history::LocalHistory& doc,
                                        const history::HistoryDocumentChanges& changes) override {
    archive::timeline_archive_sync_changes_after_history_write(state, doc, changes);
  }

  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<history::HistoryWriteChanges>& files) override {
    archive::timeline_archive_sync_many_changes_after_history_writes(state, files);
  }

  bool sync_many_changes_reading(const AppState& state, history::HistoryWritesToRead& writes) override {
    auto synced = archive::timeline_archive_sync_files_reading(state, writes);
    if (synced.ok()) return true;
    std::cerr << "archive sync of files read at the sync failed (" << io_error_code(synced.error())
              << "); they are synced under their stripes\n";
    return false;
  }

  bool sync_front_after_newest_write(const AppState& state, const history::LocalHistory& newest,
                                     const history::HistoryDocumentChanges& changes, std::string_view front_before_id,
                                     const history::HistoryDocumentStamp& document_before) override {
    auto synced = archive::timeline_archive_sync_front_of_newest(state, newest, changes, front_before_id, document_before);
    if (!synced.ok() || !*synced) return false;
    timeline_archive_pending_write_done(state.root, newest.drive_id, newest.file_name);
    return true;
  }

  bool sync_change_after_newest_write(const AppState& state, const history::LocalHistory& newest,
                                      const history::HistoryDocumentChanges& changes,
                                      const history::LocalHistoryVersion& before,
                                      const history::HistoryDocumentStamp& document_before) override {
    auto synced = archive::timeline_archive_sync_change_of_newest(state, newest, changes, before, document_before);
    if (!synced.ok() || !*synced) return false;
    timeline_archive_pending_write_done(state.root, newest.drive_id, newest.file_name);
    return true;
  }

  void sync_later(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    timeline_archive_pending_add(state.root, drive_id, file_name);
  }

  IoStatus upsert_version(const AppState& state, std::string_view drive_id, std::string_view file_name,
                          const history::LocalHistoryVersion& version) override {
    auto doc = resolve_archive_file_history_path(state.root, drive_id, file_name);
    if (!doc) doc = history::new_local_history(std::string(drive_id), std::string(file_name));
    return timeline_archive_upsert_version(state, *doc, version);
  }

  IoResult<std::vector<history::LocalHistoryVersion>> list_file_versions(const AppState& state,
                                                                        std::string_view drive_id,
                                                                        std::string_view file_name,
                                                                        size_t limit) override {
    const auto capped = static_cast<uint32_t>(std::min<size_t>(limit, UINT32_MAX));
    return timeline_archive_file_history_versions(state, drive_id, file_name, capped);
  }
};

}  // namespace

void install_timeline_archive(Services& services) {
  services.provide<history::TimelineArchiveHooks>(std::make_shared<TimelineArchive>());
}

}  // namespace kelvo::archive
