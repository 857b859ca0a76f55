#include "history/documents/file_history.h"

#include <utility>

#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"

namespace kelvo::history {

IoResult<FileHistory> FileHistory::open(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, bool write) {
  FileHistory history(state, std::string(drive_id), std::string(file_name));
  if (write) {
    history.stripe_ = history_file_lock(state.root, drive_id, file_name);
    if (!history.stripe_) return failure(IoError::with_message(IoErrorKind::other, "io_error"));
  }
  auto loaded = local_history_load(state.root, drive_id, file_name);
  if (!loaded.ok() && !local_history_is_absent(loaded.error())) return std::move(loaded).take_failure();
  history.existed_ = loaded.ok();
  if (!loaded.ok()) history.absent_error_ = loaded.error();
  history.doc_ = loaded.ok() ? std::move(loaded).value()
                             : new_local_history(std::string(drive_id), std::string(file_name));
  history.loaded_ = history.doc_;
  return history;
}

IoResult<FileHistory> FileHistory::open_for_write(const AppState& state, std::string_view drive_id,
                                                  std::string_view file_name) {
  return open(state, drive_id, file_name, true);
}

IoResult<FileHistory> FileHistory::open_for_read(const AppState& state, std::string_view drive_id,
                                                 std::string_view file_name) {
  return open(state, drive_id, file_name, false);
}

IoResult<HistoryDocumentChanges> FileHistory::commit(const HistoryStoragePoolsConfig& config,
                                                     std::span<const std::string> dropped_pool_ids) {
  if (!stripe_) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  if (doc_ == loaded_) return HistoryDocumentChanges{};
  auto saved = local_history_persist_loaded(*state_, local_history_rel_path(drive_id_, file_name_), doc_, loaded_,
                                            config, dropped_pool_ids);
  if (!saved.ok()) return std::move(saved).take_failure();
  loaded_ = doc_;
  existed_ = true;
  return saved;
}

}  // namespace kelvo::history
