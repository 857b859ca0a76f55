// The rules every producer of a version's semantic-operation list follows: which
// operations are changes, how lists are merged within their bounds, whether a version
// already has a saved text comparison. Pure; never fails.
#pragma once

#include <optional>

#include "base/json.h"

#include "history/records/semantic_operations.h"

namespace kelvo::history {

// True when the operation's "opType", trimmed and ASCII lower-cased, is one of the
// seven change kinds (text, font, color, layer, asset, fill color, stroke color).
bool is_semantic_change_op(const nlohmann::json& operation);

// The change operations of `list`, in order, each within the per-entry bound; at most 256.
SemanticOperations semantic_operations_keep_changes(SemanticOperations list);

// `base` followed by the non-change entries of `addition`, bounded; with an empty
// base, `addition` exactly as given.
std::optional<SemanticOperations> merge_semantic_operations(SemanticOperations base,
                                                            std::optional<SemanticOperations> addition);

// False when the list holds a "text_change" (ASCII case ignored, untrimmed) operation
// whose "source" is exactly "text_compare_save"; true otherwise.
bool ops_lack_text_compare_change(const std::optional<SemanticOperations>& list);

}  // namespace kelvo::history
