// A timeline archive that only records what the history store tells it: which
// documents it was asked to follow and which versions to index. Installed in a test's
// services where the real archive (a higher layer) cannot run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "history/hooks/archive_hooks.h"

namespace kelvo::testing {

class RecordingArchiveHooks : public history::TimelineArchiveHooks {
 public:
  void sync_after_history_write(const AppState&, const history::LocalHistory& doc) override {
    synced.push_back(doc);
    changes.emplace_back();
  }
  // A save that knows what it changed: the document and its changes (a whole-document
  // sync above records no changes).
  void sync_changes_after_history_write(const AppState&, const history::LocalHistory& doc,
                                        const history::HistoryDocumentChanges& changed) override {
    synced.push_back(doc);
    changes.push_back(changed);
  }
  // Several files at once (a capture batch): recorded as above, and counted.
  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<history::HistoryWriteChanges>& files) override {
    ++batches;
    for (const history::HistoryWriteChanges& file : files) sync_changes_after_history_write(state, *file.doc, *file.changes);
  }
  IoStatus upsert_version(const AppState&, std::string_view drive_id, std::string_view file_name,
                          const history::LocalHistoryVersion& version) override {
    indexed.push_back({std::string(drive_id), std::string(file_name), version});
    return {};
  }

  struct Indexed {
    std::string drive_id, file_name;
    history::LocalHistoryVersion version;
  };
  std::vector<history::LocalHistory> synced;
  std::vector<std::optional<history::HistoryDocumentChanges>> changes;  // one per entry of `synced`
  std::vector<Indexed> indexed;
  size_t batches = 0;
};

}  // namespace kelvo::testing
