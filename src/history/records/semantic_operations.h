// The semantic operations a version or a recent-file item carries: free JSON values,
// of which only objects (naming their kind under "opType") have a meaning.
#pragma once

#include <optional>
#include <vector>

#include "base/json.h"

#include "base/record_kit/optional_box.h"

namespace kelvo::history {

using SemanticOperations = std::vector<nlohmann::json>;

// Load limit of a stored list: an empty list becomes absent, any other is bounded by
// json_object_list_bounded (which may leave it absent too).
void bound_semantic_operations(std::optional<SemanticOperations>& ops);
void bound_semantic_operations(kit::OptionalBox<SemanticOperations>& ops);

}  // namespace kelvo::history
