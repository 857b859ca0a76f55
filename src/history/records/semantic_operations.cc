#include "history/records/semantic_operations.h"

#include "base/json_object_list.h"

namespace kelvo::history {

void bound_semantic_operations(std::optional<SemanticOperations>& ops) {
  ops = json_object_list_bounded_opt(std::move(ops));
}

void bound_semantic_operations(kit::OptionalBox<SemanticOperations>& ops) {
  if (ops) ops = json_object_list_bounded_opt(std::move(ops));
}

}  // namespace kelvo::history
