/*
 * Turns a list of JSON operations into labels and renders them as separate lines, lower-cased text
 * or a short summary. All three forms go through adapter_hint_labels, so they agree on which
 * labels count, their order and the cap. That helper returns views into the strings of the
 * operations, so the list must outlive them; the public functions copy the text before returning.
 */
#include "history/versions/adapter_hint_summary.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json.h"

#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo::history {
namespace {

constexpr size_t kMaxLabels = 24;

constexpr std::array<std::string_view, 11> kLabelledKinds = {
    "text_change",      "font_change",       "layer_change",      "color_change",
    "asset_change",     "timeline_change",   "field_apply_hint",  "layer_object_hint",
    "text_snippet_hint", "linked_asset_hint", "adapter_diff_hint",
};

// The trimmed text of the string member `key`, or none.
std::optional<std::string_view> trimmed_string(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return trim_unicode_whitespace(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> adapter_hint_summary_lines(
    const std::optional<std::vector<nlohmann::json>>& operations, size_t lines) {
  if (!operations) return std::nullopt;
  return adapter_hint_summary_of(*operations, lines);
}

namespace {

std::vector<std::string_view> adapter_hint_labels(const std::vector<nlohmann::json>& operations) {
  std::vector<std::string_view> labels;
  for (const auto& op : operations) {
    // The cap counts collected labels, not operations, so skipped entries use up no place.
    if (labels.size() == kMaxLabels) break;
    if (!op.is_object()) continue;
    const auto kind = trimmed_string(op, "opType");
    if (!kind || std::find(kLabelledKinds.begin(), kLabelledKinds.end(), *kind) == kLabelledKinds.end()) continue;
    const auto label = trimmed_string(op, "label");
    if (!label || label->empty()) continue;
    // The comparison is exact after trimming: "Logo" and "logo" both stay, and
    // adapter_hint_label_text then yields "logo" twice.
    if (std::find(labels.begin(), labels.end(), *label) != labels.end()) continue;
    labels.push_back(*label);
  }
  return labels;
}

}  // namespace

std::vector<std::string> adapter_hint_label_lines(const std::vector<nlohmann::json>& operations) {
  const auto labels = adapter_hint_labels(operations);
  return std::vector<std::string>(labels.begin(), labels.end());
}

std::string adapter_hint_label_text(const std::optional<std::vector<nlohmann::json>>& operations) {
  if (!operations) return {};
  std::string out;
  for (const std::string_view label : adapter_hint_labels(*operations)) {
    if (!out.empty()) out.push_back('\n');
    out += to_unicode_lower(label);
  }
  return out;
}

std::optional<std::string> adapter_hint_summary_of(const std::vector<nlohmann::json>& operations,
                                                   size_t lines) {
  const std::vector<std::string_view> labels = adapter_hint_labels(operations);
  if (labels.empty()) return std::nullopt;
  // Raising `lines` to at least 1 comes first, and the list is not empty here, so at least one
  // label is shown.
  const size_t shown = std::min(std::max<size_t>(lines, 1), labels.size());
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out.append(" · ");
    out.append(labels[i]);
  }
  // The rest is counted among collected labels only: 5 labels with `lines` 2 end in " · 외 3건",
  // while 30 distinct ones are cut to 24 first and give 22.
  if (labels.size() > shown) out.append(" · 외 ").append(std::to_string(labels.size() - shown)).append("건");
  return out;
}

}  // namespace kelvo::history
