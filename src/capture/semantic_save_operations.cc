#include "capture/semantic_save_operations.h"

namespace kelvo::capture {

std::optional<history::SemanticOperations> compute_semantic_operations(std::string_view,
                                                                      std::string_view,
                                                                      std::optional<history::SemanticOperations> gathered,
                                                                      const std::optional<std::string>&) {
  return gathered;
}

history::SemanticOperations normalize_pending_semantic_save_ops(const history::SemanticOperations& ops) { return ops; }

IoStatus store_pending_semantic_save_ops(const AppState&, std::string_view, std::string_view,
                                         const history::SemanticOperations&) {
  return {};
}

IoStatus clear_pending_semantic_save_ops(const std::filesystem::path&) { return {}; }

void pending_semantic_save_ops_commit(const AppState&, std::string_view, std::string_view, std::string_view,
                                      const history::HistoryStoragePoolsConfig&) {}

}  // namespace kelvo::capture
