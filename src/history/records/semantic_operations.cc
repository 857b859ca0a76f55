#include "history/records/semantic_operations.h"

#include <utility>

#include "base/json_object_list.h"

namespace kelvo::history {

void bound_semantic_operations(std::optional<SemanticOperations>& ops) {
  ops = json_object_list_bounded_opt(std::move(ops));
}

void bound_semantic_operations(kit::OptionalBox<SemanticOperations>& ops) {
  if (!ops) return;
  // A list already within its bounds is left as it is, read without being taken for
  // changing: not moved out and boxed again, and still shared when it was (a file's
  // default list).
  // The fact is remembered with the list while it is shared unchanged: the records
  // copied from kept ones are bounded again at each load without a walk.
  if (std::as_const(ops).held_meets(kit::HeldFact::json_object_list_bounded, json_object_list_is_bounded)) return;
  ops = json_object_list_bounded_opt(std::move(ops));
}

}  // namespace kelvo::history
