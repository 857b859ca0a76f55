/*
 * Both persist calls fail with kind `other` and the message "not_implemented", writing nothing, so
 * a caller must treat its document as unsaved. The parent graph check returns no value for any
 * list.
 */
#include "history/document_persist.h"

namespace kelvo::history {

IoStatus local_history_persist(const AppState&, std::string_view, const LocalHistory&,
                               const HistoryStoragePoolsConfig&) {
  return failure(IoError::with_message(IoErrorKind::other, "not_implemented"));
}

IoStatus local_history_persist_to_abs(const AppState&, const std::filesystem::path&, const LocalHistory&,
                                      const HistoryStoragePoolsConfig&) {
  return failure(IoError::with_message(IoErrorKind::other, "not_implemented"));
}

std::optional<std::string> local_history_validate_parent_graph(const std::vector<LocalHistoryVersion>&) {
  return std::nullopt;
}

}  // namespace kelvo::history
