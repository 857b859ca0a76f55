#include "history/documents/file_history.h"

#include <utility>

#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"

namespace kelvo::history {
namespace {

IoError stripe_failure() { return IoError::with_message(IoErrorKind::other, "io_error"); }

}  // namespace

IoResult<FileHistory> FileHistory::open(const AppState& state, std::string_view drive_id, const FileKey& key,
                                        bool write) {
  FileHistory history(state, std::string(drive_id), key);
  if (write) {
    history.stripe_ = history_file_lock(state.root, drive_id, key.str());
    if (!history.stripe_) return failure(stripe_failure());
  }
  auto loaded = local_history_load(state.root, drive_id, key.str(), history.loaded_from_);
  if (!loaded.ok() && !local_history_is_absent(loaded.error())) return std::move(loaded).take_failure();
  history.existed_ = loaded.ok();
  if (!loaded.ok()) history.absent_error_ = loaded.error();
  history.doc_ = loaded.ok() ? std::move(loaded).value() : new_local_history(std::string(drive_id), key.str());
  history.loaded_ = history.doc_;
  return history;
}

IoResult<FileHistory> FileHistory::open_for_write(const AppState& state, std::string_view drive_id,
                                                  const FileKey& key) {
  return open(state, drive_id, key, true);
}

IoResult<FileHistory> FileHistory::open_for_read(const AppState& state, std::string_view drive_id,
                                                 const FileKey& key) {
  return open(state, drive_id, key, false);
}

IoResult<FileHistory> FileHistory::open_located_for_write(const AppState& state, std::string_view drive_id,
                                                          const FileKey& key, std::string_view version_id) {
  FileHistory history(state, std::string(drive_id), key);
  history.stripe_ = history_file_lock(state.root, drive_id, key.str());
  if (!history.stripe_) return failure(stripe_failure());
  auto located = local_history_find_located(state, drive_id, key.str(), version_id);
  if (!located) return failure(IoError::with_message(IoErrorKind::not_found, "path_not_found"));
  if (!located->doc) {
    // The copy found could not be read: its own failure says why.
    auto read = local_history_read_abs(located->path);
    if (!read.ok()) return std::move(read).take_failure();
    located->doc = std::move(read).value();
  }
  history.existed_ = true;
  history.loaded_from_ = located->path;
  history.located_ = std::move(located->path);
  history.doc_ = std::move(*located->doc);
  history.loaded_ = history.doc_;
  return history;
}

void FileHistory::merge_copies() {
  const LoadedHistoryCopy known{loaded_from_, existed_ ? &doc_ : nullptr};
  doc_ = local_history_merge_copies(*state_, drive_id_, key_.str(), known);
}

IoResult<HistoryDocumentChanges> FileHistory::commit(const HistoryStoragePoolsConfig& config,
                                                     std::span<const std::string> dropped_pool_ids) {
  if (!stripe_) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  if (doc_ == loaded_) return HistoryDocumentChanges{};
  auto saved = located_ ? local_history_persist_loaded_to_abs(*state_, *located_, doc_, loaded_, config)
                        : local_history_persist_loaded(*state_, local_history_rel_path(drive_id_, key_.str()), doc_,
                                                       loaded_, config, dropped_pool_ids);
  if (!saved.ok()) return std::move(saved).take_failure();
  loaded_ = doc_;
  existed_ = true;
  return saved;
}

}  // namespace kelvo::history
