#include "history/documents/deferred_archive_syncs.h"

#include <algorithm>
#include <optional>

#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/documents/file_lock_stripes.h"

namespace kelvo::history {

namespace {

// Adds `id` to `to` once and takes it out of `from`: the later change of a version wins.
void note(std::vector<std::string>& to, std::vector<std::string>& from, const std::string& id) {
  std::erase(from, id);
  if (std::find(to.begin(), to.end(), id) == to.end()) to.push_back(id);
}

}  // namespace

void DeferredArchiveSyncs::sync_changes_after_history_write(const AppState& state, const LocalHistory& doc,
                                                            const HistoryDocumentChanges& changes) {
  (void)state;
  std::lock_guard<std::mutex> hold(mutex_);
  auto [at, fresh] = by_file_.try_emplace({doc.drive_id, doc.file_name}, pending_.size());
  if (fresh) pending_.push_back(Pending{doc.drive_id, doc.file_name, {}});
  pending_[at->second].heard = true;
  HistoryDocumentChanges& merged = pending_[at->second].changes;
  for (const std::string& id : changes.written_version_ids)
    note(merged.written_version_ids, merged.removed_version_ids, id);
  for (const std::string& id : changes.removed_version_ids)
    note(merged.removed_version_ids, merged.written_version_ids, id);
}

void DeferredArchiveSyncs::expect(std::string_view drive_id, std::string_view file_name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto [at, fresh] = by_file_.try_emplace({std::string(drive_id), std::string(file_name)}, pending_.size());
  if (fresh) pending_.push_back(Pending{std::string(drive_id), std::string(file_name), {}});
}

std::vector<DeferredArchiveSyncs::Pending> DeferredArchiveSyncs::take() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Pending> pending = std::move(pending_);
  pending_.clear();
  by_file_.clear();
  return pending;
}

void DeferredArchiveSyncs::write(const AppState& state, std::vector<Pending> pending) {
  std::erase_if(pending, [](const Pending& p) { return !p.heard; });
  if (pending.empty()) return;
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.drive_id < b.drive_id; });
  for (size_t begin = 0; begin < pending.size();) {
    size_t end = begin;
    std::vector<std::string> names;
    while (end < pending.size() && pending[end].drive_id == pending[begin].drive_id)
      names.push_back(pending[end++].file_name);
    // No writer of these files saves while they are read and written to the archive.
    HistoryStripeSet stripes = history_lock_stripes_of(state.root, pending[begin].drive_id, names);
    std::vector<LocalHistory> docs;
    std::vector<const HistoryDocumentChanges*> changes;
    docs.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      auto history = FileHistory::open_for_read(state, pending[i].drive_id,
                                                         FileKey::of(pending[i].file_name));
      if (!history.ok()) continue;  // gone since: its removal told the archive
      docs.push_back(history->doc());
      changes.push_back(&pending[i].changes);
    }
    std::vector<HistoryWriteChanges> files;
    files.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) files.push_back({&docs[i], changes[i]});
    archive_.sync_many_changes_after_history_writes(state, files);
    begin = end;
  }
}

ArchiveSyncDeferral::ArchiveSyncDeferral(const AppState& state) : caller_(state), deferred_state_(state) {
  if (auto* archive = state.services->find<TimelineArchiveHooks>()) {
    deferred_ = std::make_shared<DeferredArchiveSyncs>(*archive);
    deferred_state_.services = std::make_shared<Services>(*state.services);
    deferred_state_.services->provide<TimelineArchiveHooks>(deferred_);
  }
}

}  // namespace kelvo::history
