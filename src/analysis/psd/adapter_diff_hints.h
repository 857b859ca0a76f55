// The differences between two versions of a Photoshop document as "adapter_diff_hint"
// operations: a text snippet added, removed or replaced, a layer added, removed,
// renamed or recoloured, a text layer edited, a font or linked asset added, each with
// a short Korean label. A captured version keeps its adapter hint list followed by
// these hints against the version before it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/psd/psd_layer_analysis.h"
#include "base/json.h"

namespace kelvo::analysis::psd {

inline constexpr size_t kAdapterDiffHintsMax = 24;
inline constexpr size_t kStringListDifferenceMax = 24;
inline constexpr size_t kStringListDifferenceWideMax = 48;

// The adapter hint list of the document (adapter_hint_list), followed, when the
// predecessor's stored operations are given and both lists read back into analyses,
// by the diff hints of the two; bounded by json_object_list_bounded. None when the
// name is not a psd or psb name or nothing remains.
std::optional<std::vector<nlohmann::json>> compute_adapter_diff_hints(
    std::string_view file_name, std::string_view bytes, const std::optional<std::vector<std::string>>& fonts,
    const std::optional<std::vector<std::string>>& linked_assets,
    const std::optional<std::vector<nlohmann::json>>& previous);

// The diff hints of `current` against `previous`, at most 24: snippets, then layers
// (added, removed, common), then added fonts, then added linked assets. Empty when
// either adapter type is empty or they differ.
std::vector<nlohmann::json> diff_psd_text_fonts_assets(const PsdLayerAnalysis& current,
                                                       const PsdLayerAnalysis& previous);

struct AdapterDiffHintFields {
  std::string_view adapter_type;
  std::string_view change;       // "added", "removed", "modified", "renamed"
  std::string_view target_kind;  // "text", "text_layer", "layer", "color", "font", "asset"
  std::string_view target_key;
  std::string_view label;
  std::optional<std::string_view> layer_id;  // each of these four written only when
  std::optional<std::string_view> layer_name;  // not blank, untrimmed
  std::optional<std::string_view> before;
  std::optional<std::string_view> after;
};

// Appends one "adapter_diff_hint" object (keys in ascending byte order) unless `list`
// already holds more than 23 entries.
void push_adapter_diff_hint(std::vector<nlohmann::json>& list, const AdapterDiffHintFields& fields);

struct TextChange {
  std::string change;      // "added", "removed" or "modified"
  std::string label;       // 텍스트 추가, 텍스트 제거 or 텍스트 변경
  std::string target_key;  // "text:add", "text:remove" or "text:replace"
  std::string text;        // the part to show
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool operator==(const TextChange&) const = default;
};

// How `after` differs from `before` (both trimmed): a text appended or prepended is
// an addition of that part, one taken away a removal (the part trimmed of blanks and
// of ",", "/", ";", "·" and "|", or of blanks alone when nothing else would be left);
// anything else a replacement.
TextChange classify_text_change(std::string_view before, std::string_view after);

// The trimmed, non-blank entries of `a` that `b` lacks and those of `b` that `a`
// lacks, each in its list's order, at most 24 each (48 when `wide`).
std::pair<std::vector<std::string>, std::vector<std::string>> string_list_difference(
    const std::vector<std::string>& a, const std::vector<std::string>& b, bool wide);

// The key a layer is matched under between two analyses: "id:" and its trimmed id;
// without one "stack:" with its group path (as in the signature), ":" and its stack
// index when it lies in a group; else "legacy:" and its signature.
std::string psd_layer_key(const PsdLayerHint& layer);

// The layers of `layers` by key, each key once (the first layer holding it), in the
// order of the list.
struct IndexedPsdLayers {
  std::vector<std::string> keys;
  std::map<std::string, const PsdLayerHint*> by_key;
};
IndexedPsdLayers index_psd_layers_by_key(const std::vector<PsdLayerHint>& layers);

// Group path (names trimmed, blanks dropped, ASCII-lower-cased, joined by "/"),
// trimmed lower-cased name, kind, and x, y, width and height in rounded thousandths,
// joined by "|".
std::string psd_layer_signature(const PsdLayerHint& layer);

// The words of `text` joined by single spaces; beyond 44 characters its first 43 and
// "…".
std::string short_text_preview(std::string_view text);

}  // namespace kelvo::analysis::psd
