// The checks every merge command makes of its inputs before any lock is taken: the
// picked layers' limits, the save mode, and which files a merge kind applies to. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "semantic_merge/layer_selection_input.h"

namespace kelvo::semantic_merge {

inline constexpr size_t kLayerCandidatesMax = 128;
inline constexpr size_t kLayerCandidateTextMax = 8192;
inline constexpr size_t kLayerCandidatePathMax = 12;
inline constexpr size_t kLayerCandidateContextMax = 3;
inline constexpr size_t kLayerCandidatesTextMax = 524288;
inline constexpr size_t kSaveModeMax = 64;

// Ok for no list. "invalid_input" for more than 128 records, a text over 8192 bytes
// (layerId, label, kind, the optional texts, every group-path entry, the context
// items' texts), a group path over 12 entries (the records' and the items'), a context
// list over 3 items, or a list whose compact form (layer_selection_inputs_text) is over
// 524288 bytes; "invalid_data" when that form cannot be written.
Status check_layer_selection_inputs(const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& inputs);

// "new_version" for none or blank, "continue" or "new_version" trimmed (exact case);
// "invalid_input" for anything else and for a text over 64 bytes before trimming.
Result<std::string> semantic_merge_save_mode_parse(const std::optional<std::string>& text);

// Whether the file name's extension (analysis/file_extension.h) is psd or psb.
bool is_psd_file_name(std::string_view file_name);

// Whether it is png, jpg, jpeg, webp, bmp, tif or tiff.
bool is_raster_merge_file(std::string_view file_name);

}  // namespace kelvo::semantic_merge
