/*
 * Fills in missing text or timeline comparison operations by comparing neighbouring versions of
 * one document in memory. The pass sorts positions by time, marks the versions that lack the
 * operation, then walks them once, carrying the last content read as the "before" side of the next
 * comparison. A computed result is merged with the version's existing list, and the semantic mode
 * is inferred from the merged list.
 */
#include "history/documents/compare_operation_fill.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/text_compare.h"
#include "analysis/timeline_compare.h"
#include "base/utf8.h"
#include "history/documents/semantic_mode.h"
#include "history/versions/semantic_operation_lists.h"
#include "history/versions/version_prior_content.h"

namespace kelvo::history {

namespace {

constexpr int kContentReadsPerPass = 6;

// The string check must come before get_ref, which throws on a value of another type. An absent
// list counts as having no such operation.
bool has_timeline_compare_operation(const std::optional<SemanticOperations>& operations) {
  if (!operations) return false;
  for (const nlohmann::json& op : *operations) {
    if (!op.is_object()) continue;
    auto it = op.find("source");
    if (it != op.end() && it->is_string() && it->get_ref<const std::string&>() == "timeline_compare_save")
      return true;
  }
  return false;
}

bool lacks_operation(CompareOperationKind kind, const LocalHistoryVersion& v) {
  return kind == CompareOperationKind::text ? ops_lack_text_compare_change(v.semantic_operations)
                                            : !has_timeline_compare_operation(v.semantic_operations);
}

std::optional<SemanticOperations> compare(CompareOperationKind kind, std::string_view file_name,
                                          std::string_view before, std::string_view after) {
  return kind == CompareOperationKind::text ? analysis::text_change_operations(file_name, before, after)
                                            : analysis::timeline_change_operations(file_name, before, after);
}

// The version's list with the computed operations: its own change operations, then
// the computed ones and its other entries, within the bounds.
std::optional<SemanticOperations> merged_with(SemanticOperations computed,
                                              const std::optional<SemanticOperations>& existing) {
  auto addition = merge_semantic_operations(std::move(computed), existing);
  return merge_semantic_operations(semantic_operations_keep_changes(existing.value_or(SemanticOperations{})),
                                   std::move(addition));
}

}  // namespace

bool local_history_fill_compare_operations(const AppState& state, const HistoryStoragePoolsConfig& config,
                                           LocalHistory& doc, CompareOperationKind kind,
                                           std::vector<size_t>* changed_positions) {
  // Positions are sorted instead of the versions, so the document keeps its order and the reported
  // positions index doc.versions directly.
  std::vector<size_t> order(doc.versions.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return doc.versions[a].timestamp_ms < doc.versions[b].timestamp_ms;
  });
  // needs[k]: the k-th oldest version lacks the operation and has an earlier version
  // to be compared with (the oldest can never gain one).
  std::vector<bool> needs(order.size(), false);
  for (size_t k = 1; k < order.size(); ++k) needs[k] = lacks_operation(kind, doc.versions[order[k]]);

  std::optional<std::string> prev;
  int budget = kContentReadsPerPass;
  bool changed = false;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t at = order[k];
    LocalHistoryVersion& v = doc.versions[at];
    // A version that lacks nothing is still read when the next one needs it as its "before" side.
    // With ten versions where only k = 3 and k = 7 lack the operation, the reads are 2, 3, 6 and
    // 7.
    const bool wanted = needs[k] || (k + 1 < order.size() && needs[k + 1]);
    if (!wanted) {
      prev.reset();
      continue;
    }
    // Unlike the reset above, a skip here keeps prev, so the next version read is compared with
    // the last content obtained, across the gap.
    if (budget <= 0 || trim_unicode_whitespace(v.snapshot_rel).empty()) continue;
    // Spent before the fetch, so a read that yields nothing also counts and the pass stays
    // bounded.
    --budget;
    std::optional<std::string> content = fetch_cloud_parent_prior(state, config, doc, doc.drive_id, doc.file_name, v);
    if (!content) continue;
    if (prev && needs[k]) {
      if (auto computed = compare(kind, doc.file_name, *prev, *content)) {
        if (auto list = merged_with(std::move(*computed), v.semantic_operations)) {
          // A list that keeps the version's own changes in place of the computed ones
          // can be the one it holds: no change then.
          const std::optional<std::string> mode_before = v.semantic_mode;
          // Compared before the assignment below moves the list away. The mode is checked as well,
          // since inferring it again can change the version even when the list is equal.
          const bool same_list = v.semantic_operations == list;
          v.semantic_operations = std::move(list);
          version_infer_semantic_mode(doc.file_name, v);
          if (!same_list || v.semantic_mode != mode_before) {
            changed = true;
            if (changed_positions) changed_positions->push_back(at);
          }
        }
      }
    }
    // Moved only after the comparison, which needs both contents. This happens even when no
    // operations resulted, so the next version is compared with its nearest read predecessor.
    prev = std::move(content);
  }
  return changed;
}

}  // namespace kelvo::history
