// A layer analysis as the adapter hint operations a version keeps among its semantic
// operations: one object for the document, one per text snippet, font and linked
// asset, and one per layer, each a JSON object (keys in ascending byte order) with a
// short Korean display label. adapter_hint_operations.h reads such a list back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/psd/psd_layer_analysis.h"
#include "base/json.h"

namespace kelvo::analysis::psd {

// The operations of `analysis`, in the order document, snippets, fonts, assets,
// layers, bounded by json_object_list_bounded (an object over 8192 bytes is left out).
std::vector<nlohmann::json> adapter_hint_objects(const PsdLayerAnalysis& analysis);

// The operations of the document `bytes` named `file_name` (analyze_psd_layers); none
// exactly when the analysis is none.
std::optional<std::vector<nlohmann::json>> adapter_hint_list(
    std::string_view file_name, std::string_view bytes, const std::optional<std::vector<std::string>>& fonts,
    const std::optional<std::vector<std::string>>& linked_assets);

// The short form of an asset path shown in labels: separators made "/", blanks and
// outer slashes removed, a leading drive ("C:") dropped, then the last three pieces
// when more than three are left, else the last two.
std::string linked_asset_display_path(std::string_view path);

// The word a layer's kind is shown with (텍스트, 조정, 도형, 에셋, 그룹; 레이어 for
// any other kind), compared trimmed and ASCII-lower-cased.
std::string_view layer_kind_word(std::string_view kind);

}  // namespace kelvo::analysis::psd
