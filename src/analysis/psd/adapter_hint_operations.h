// Reading a version's stored adapter hint operations (adapter_hint_list.h) back into
// a layer analysis, so that what a version recorded can be compared without reading
// its document again. Tolerant: what is not recognised is passed over, defaults fill
// what the objects leave out, and the analysis' caps and layer order apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/psd/psd_layer_analysis.h"
#include "base/json.h"

namespace kelvo::analysis::psd {

// The analysis the adapter hint objects among `operations` describe, for a document
// named `file_name`. None when the name is not a psd or psb name, or when no object
// was recognised (no document hint, no snippet, font or asset with its string, no
// layer with a name and finite bounds).
std::optional<PsdLayerAnalysis> adapter_hints_from_operations(std::string_view file_name,
                                                              const std::vector<nlohmann::json>& operations);

// The string elements of `values`, trimmed, empty ones dropped, at most 12.
std::vector<std::string> json_string_values_collect(const nlohmann::json& values);

// The identifier of a stored layer without one: psd_layer_id of group path ("/"),
// lower-cased name, kind and coverage joined with "|".
std::string psd_layer_fallback_id(const std::vector<std::string>& group_path, std::string_view layer_name,
                                  std::string_view kind, uint32_t coverage_pct);

// "#" and six hex digits (trimmed), lower-cased; none for anything else.
std::optional<std::string> normalize_color_hex(std::string_view text);

}  // namespace kelvo::analysis::psd
