// The host plug-in's report of an applied semantic merge, stored in the pending
// session (Metadata/pending_semantic_merge.json): its source, time, counts and layer
// names in the session's fields, and the same figures as one operation of kind
// "semantic_merge_apply_report" at the end of the session's operations, so that the
// next capture of the document carries the report into the history with the merge.
//
// The session is read through the caller's lookup (the one that applies the 8-hour
// expiry and compares the trimmed drive id and file name) and written whole with the
// atomic writer. Takes no lock: the caller holds the I/O lock around the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/pending_semantic_merge_records.h"

namespace kelvo::history {

inline constexpr std::string_view kApplyReportOpType = "semantic_merge_apply_report";
// How many names of each list a report keeps.
inline constexpr size_t kApplyReportMaxNames = 24;

// One report as the bridge hands it over: counts already filled in from the lists when
// the plug-in left them out (the matched count at least the applied one).
struct SemanticMergeApplyReport {
  std::string drive_id;
  std::string file_name;
  std::string source;
  uint64_t matched_layer_count = 0;
  uint64_t applied_layer_count = 0;
  std::vector<std::string> applied_layer_names;
  std::vector<std::string> missing_layer_names;
};

// The session of a document as a lookup finds it: none for no live session of this
// drive and file, or the read's error.
using PendingSessionLookup = std::function<IoResult<std::optional<PendingSemanticMergeSession>>(
    const AppState& state, std::string_view drive_id, std::string_view file_name)>;

// The names trimmed of Unicode white space, blank ones and repeats (byte for byte)
// skipped, in their order, at most kApplyReportMaxNames kept.
std::vector<std::string> normalize_reported_layer_names(const std::vector<std::string>& names);

// Copies of `ops` in order, without every entry whose "opType" is the string
// "semantic_merge_apply_report".
SemanticOperations operations_without_apply_reports(const SemanticOperations& ops);

// The fields of a report's request body: the index of `key` among "token", "driveId",
// "fileName", "matchedLayerCount", "appliedLayerCount", "appliedLayerNames",
// "missingLayerNames" and "source"; none for any other key (ignored).
std::optional<size_t> apply_report_fields(std::string_view key);

// `session` with the report applied at `now_ms`: applySource the trimmed source,
// applyReportedAtMs now, the matched count, the applied count no more than the
// matched one, the cleaned name lists, autoApplyRequested false, and the operations
// without earlier reports followed by this report's operation, the whole list bounded
// (json_object_list_bounded; empty when nothing is kept).
PendingSemanticMergeSession apply_report_to_session(PendingSemanticMergeSession session,
                                                    const SemanticMergeApplyReport& report, uint64_t now_ms);

// The report's operation as apply_report_to_session adds it, from the updated session:
// schema 1, opType, source ("external_app" for an empty applySource), the counts, the
// names, reportedAtMs and the label "operation:PSD apply report · 적용 <applied>개 / 누락
// <missing>개".
nlohmann::json apply_report_operation(const PendingSemanticMergeSession& updated);

// Records the report in the document's live session (found by `lookup`) and saves
// the session; returns it. None when there is no live session (nothing written); the
// lookup's error unchanged (the file untouched); the write's error (the old file
// kept).
IoResult<std::optional<PendingSemanticMergeSession>> record_semantic_merge_apply_report(
    const AppState& state, const SemanticMergeApplyReport& report, const PendingSessionLookup& lookup);

}  // namespace kelvo::history
