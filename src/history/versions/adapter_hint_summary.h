// The short change summary of a version, made from the labels of its semantic
// operations (text, layer, colour, asset, timeline changes and adapter hints).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::history {

// Collects, in list order, the trimmed `label` of every JSON object whose trimmed
// `opType` is one of "text_change", "font_change", "layer_change", "color_change",
// "asset_change", "timeline_change", "field_apply_hint", "layer_object_hint",
// "text_snippet_hint", "linked_asset_hint", "adapter_diff_hint" and whose label is not
// blank; a label already taken is skipped and collecting stops at 24 labels. None when
// nothing was collected; otherwise the first `lines` labels (0 counts as 1) joined by
// " · ", followed by " · 외 " N "건" when N more were collected. Never fails.
std::optional<std::string> adapter_hint_summary_lines(
    const std::optional<std::vector<nlohmann::json>>& operations, size_t lines);

// The labels that summary is made of, in list order: the trimmed, non-blank `label`
// of each labelled kind above, each label once, at most 24. Never fails.
std::vector<std::string> adapter_hint_label_lines(const std::vector<nlohmann::json>& operations);

// The search text of those labels: each fully lower-cased (Unicode), joined by line
// feeds; empty without any. Never fails.
std::string adapter_hint_label_text(const std::optional<std::vector<nlohmann::json>>& operations);

// The same summary of a list that is present.
std::optional<std::string> adapter_hint_summary_of(const std::vector<nlohmann::json>& operations,
                                                   size_t lines);

}  // namespace kelvo::history
