// The timeline archive's syncs of a batch of captures (capture_batch.h), held back
// until the batch's flush and written then all together: the activity catalogue loaded
// and written once, the rows in one transaction, where each capture's save would load
// and write the whole catalogue and commit a transaction of its own. It stands in the
// batch's own services for the archive the program installed; every other call goes
// straight through to that archive.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "history/hooks/archive_hooks.h"

namespace kelvo::capture {

class DeferredArchiveSyncs final : public history::TimelineArchiveHooks {
 public:
  // `archive` (the installed one) must outlive this object.
  explicit DeferredArchiveSyncs(history::TimelineArchiveHooks& archive) : archive_(archive) {}

  void sync_after_history_write(const AppState& state, const history::LocalHistory& doc) override {
    archive_.sync_after_history_write(state, doc);
  }
  // Held back: the file's changes join what is pending for it.
  void sync_changes_after_history_write(const AppState& state, const history::LocalHistory& doc,
                                        const history::HistoryDocumentChanges& changes) override;
  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<history::HistoryWriteChanges>& files) override {
    archive_.sync_many_changes_after_history_writes(state, files);
  }
  IoStatus upsert_version(const AppState& state, std::string_view drive_id, std::string_view file_name,
                          const history::LocalHistoryVersion& version) override {
    return archive_.upsert_version(state, drive_id, file_name, version);
  }
  IoResult<std::vector<history::LocalHistoryVersion>> list_file_versions(const AppState& state,
                                                                        std::string_view drive_id,
                                                                        std::string_view file_name,
                                                                        size_t limit) override {
    return archive_.list_file_versions(state, drive_id, file_name, limit);
  }

  // Writes what was held back. Each file's document is read again under its stripe
  // (all the batch's stripes of a drive at once, ascending), so the archive gets the
  // document as it is now: a writer that saved it after the batch is never undone. The
  // caller holds the history index lock and no stripe.
  void flush(const AppState& state);
  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    std::string drive_id;
    std::string file_name;
    history::HistoryDocumentChanges changes;
  };
  history::TimelineArchiveHooks& archive_;
  std::vector<Pending> pending_;
  std::map<std::pair<std::string, std::string>, size_t> by_file_;
};

}  // namespace kelvo::capture
