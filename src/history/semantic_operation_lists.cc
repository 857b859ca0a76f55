/*
 * Gives fixed answers about semantic operations, and merges two lists by returning one of them
 * whole: the base unless it is empty, otherwise the addition, which may be absent.
 */
#include "history/semantic_operation_lists.h"

namespace kelvo::history {

bool is_semantic_change_op(const nlohmann::json&) { return false; }

SemanticOperations semantic_operations_keep_changes(SemanticOperations) { return {}; }

std::optional<SemanticOperations> merge_semantic_operations(SemanticOperations base,
                                                            std::optional<SemanticOperations> addition) {
  if (base.empty()) return addition;
  return base;
}

bool ops_lack_text_compare_change(const std::optional<SemanticOperations>&) { return true; }

}  // namespace kelvo::history
