/*
 * Decides which entries of a semantic-operation list are changes and builds lists by that rule.
 * Keeping changes takes only the change entries and bounds each by itself; merging takes only the
 * other entries of the addition and bounds the joined list as a whole. Lists come in by value and
 * their entries are moved on, not copied. An entry that is no object, or lacks a text member asked
 * for, simply does not match.
 */
#include "history/versions/semantic_operation_lists.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/json_object_list.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::history {

namespace {

constexpr size_t kMaxKeptChanges = 256;

constexpr std::array<std::string_view, 7> kChangeKinds{
    "text_change",  "font_change",       "color_change",        "layer_change",
    "asset_change", "fill_color_change", "stroke_color_change",
};

// The text member `key` of an object operation, or none.
const std::string* text_member(const nlohmann::json& operation, const char* key) {
  if (!operation.is_object()) return nullptr;
  auto it = operation.find(key);
  if (it == operation.end() || !it->is_string()) return nullptr;
  // Points into `operation`, so it holds only while that object lives unchanged.
  return &it->get_ref<const std::string&>();
}


}  // namespace

bool is_semantic_change_op(const nlohmann::json& operation) {
  const std::string* op_type = text_member(operation, "opType");
  if (op_type == nullptr) return false;
  const std::string kind = ascii_lower(trim_unicode_whitespace(*op_type));
  for (std::string_view k : kChangeKinds)
    if (kind == k) return true;
  return false;
}

SemanticOperations semantic_operations_keep_changes(SemanticOperations list) {
  SemanticOperations kept;
  for (nlohmann::json& operation : list) {
    // Counts what was kept, not what was read: 300 other entries ahead of a change do not use up
    // the limit.
    if (kept.size() >= kMaxKeptChanges) break;
    if (!is_semantic_change_op(operation)) continue;
    // Each operation is bounded in a list of its own, so one that does not come through is dropped
    // without costing its neighbours their place.
    SemanticOperations alone;
    alone.push_back(std::move(operation));
    auto bounded = json_object_list_bounded(std::move(alone));
    if (bounded && !bounded->empty()) kept.push_back(std::move(bounded->front()));
  }
  return kept;
}

std::optional<SemanticOperations> merge_semantic_operations(SemanticOperations base,
                                                            std::optional<SemanticOperations> addition) {
  // This way out skips both the filter and the bounding: change entries of the addition stay, and
  // an absent addition stays absent.
  if (base.empty()) return addition;
  if (addition) {
    for (nlohmann::json& operation : *addition)
      if (!is_semantic_change_op(operation)) base.push_back(std::move(operation));
  }
  return json_object_list_bounded(std::move(base));
}

bool ops_lack_text_compare_change(const std::optional<SemanticOperations>& list) {
  if (!list) return true;
  for (const nlohmann::json& operation : *list) {
    const std::string* op_type = text_member(operation, "opType");
    const std::string* source = text_member(operation, "source");
    if (op_type && source && ascii_equal_ignoring_case(*op_type, "text_change") && *source == "text_compare_save")
      return false;
  }
  return true;
}

}  // namespace kelvo::history
