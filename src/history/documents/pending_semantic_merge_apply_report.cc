/*
 * Folds a merge report into the pending session and saves the session whole. The recording
 * function takes the session from the lookup, has it updated in memory and hands the result to the
 * atomic writer, so a failed or empty lookup returns before anything is written. The session's
 * fields are filled first and the report operation is built from them, so both carry the same
 * cleaned figures.
 */
#include "history/documents/pending_semantic_merge_apply_report.h"

#include <algorithm>
#include <array>

#include "base/clock.h"
#include "base/json_object_list.h"
#include "base/utf8.h"
#include "core/json_file.h"

namespace kelvo::history {

std::vector<std::string> normalize_reported_layer_names(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    // Only kept names count towards the cap: blanks and repeats before it use up no place.
    if (kept.size() >= kApplyReportMaxNames) break;
    const std::string_view trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty()) continue;
    if (std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

SemanticOperations operations_without_apply_reports(const SemanticOperations& ops) {
  SemanticOperations kept;
  kept.reserve(ops.size());
  for (const nlohmann::json& op : ops) {
    if (op.is_object()) {
      auto kind = op.find("opType");
      // The string check has to come before get_ref, which throws on a value of another type.
      // Entries that are no objects, or have no opType, are kept.
      if (kind != op.end() && kind->is_string() && kind->get_ref<const std::string&>() == kApplyReportOpType) continue;
    }
    kept.push_back(op);
  }
  return kept;
}

std::optional<size_t> apply_report_fields(std::string_view key) {
  // The order is part of the result: "token" gives 0 and "source" gives 7, so moving an entry
  // changes what callers receive.
  static constexpr std::array<std::string_view, 8> kKeys{"token",          "driveId",           "fileName",
                                                         "matchedLayerCount", "appliedLayerCount", "appliedLayerNames",
                                                         "missingLayerNames", "source"};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

nlohmann::json apply_report_operation(const PendingSemanticMergeSession& updated) {
  nlohmann::json op = nlohmann::json::object();
  op["schema"] = 1;
  op["opType"] = kApplyReportOpType;
  // The fallback goes into the operation only; the session's own apply_source stays empty.
  op["source"] = updated.apply_source.empty() ? std::string("external_app") : updated.apply_source;
  op["matchedLayerCount"] = updated.matched_layer_count;
  op["appliedLayerCount"] = updated.applied_layer_count;
  op["appliedLayerNames"] = updated.applied_layer_names;
  op["missingLayerNames"] = updated.missing_layer_names;
  op["reportedAtMs"] = updated.apply_reported_at_ms;
  // The missing figure is the length of the cleaned list, so 30 distinct missing names read as 24,
  // while the applied figure is the reported count and may exceed the names listed.
  op["label"] = "operation:PSD apply report · 적용 " + std::to_string(updated.applied_layer_count) + "개 / 누락 " +
                std::to_string(updated.missing_layer_names.size()) + "개";
  return op;
}

PendingSemanticMergeSession apply_report_to_session(PendingSemanticMergeSession session,
                                                    const SemanticMergeApplyReport& report, uint64_t now_ms) {
  session.apply_source = std::string(trim_unicode_whitespace(report.source));
  session.apply_reported_at_ms = now_ms;
  session.matched_layer_count = report.matched_layer_count;
  // A report of 7 applied and 5 matched is stored as 5 applied.
  session.applied_layer_count = std::min(report.applied_layer_count, report.matched_layer_count);
  session.applied_layer_names = normalize_reported_layer_names(report.applied_layer_names);
  session.missing_layer_names = normalize_reported_layer_names(report.missing_layer_names);
  session.auto_apply_requested = false;
  SemanticOperations ops = operations_without_apply_reports(session.semantic_operations);
  // Built only now, since it reads the fields set above.
  ops.push_back(apply_report_operation(session));
  session.semantic_operations = json_object_list_bounded(std::move(ops)).value_or(SemanticOperations{});
  return session;
}

IoResult<std::optional<PendingSemanticMergeSession>> record_semantic_merge_apply_report(
    const AppState& state, const SemanticMergeApplyReport& report, const PendingSessionLookup& lookup) {
  auto found = lookup(state, report.drive_id, report.file_name);
  if (!found.ok()) return std::move(found).take_failure();
  if (!*found) return std::optional<PendingSemanticMergeSession>{};
  PendingSemanticMergeSession updated =
      apply_report_to_session(std::move(**found), report, unix_ms_from(state.services->clock->wall_now()));
  if (auto written = write_json_atomic(state.root, kPendingSemanticMergeRel, updated); !written.ok()) {
    return std::move(written).take_failure();
  }
  return std::optional<PendingSemanticMergeSession>(std::move(updated));
}

}  // namespace kelvo::history
