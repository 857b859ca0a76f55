// The pending semantic-merge session file, as far as signing out needs it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/io_error.h"

namespace kelvo {

inline constexpr std::string_view kPendingSemanticMergeRel = "Metadata/pending_semantic_merge.json";

// Deletes Metadata/pending_semantic_merge.json when it exists; a missing file (or one
// whose metadata cannot be read) is success. The error is the deletion's.
IoStatus clear_pending_semantic_merge(const std::filesystem::path& data_root);

}  // namespace kelvo
