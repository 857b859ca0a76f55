/*
 * Turns a document's loaded history into the JSON reply of the local history route.
 * host_local_history_body loads the shared document, sorts pointers to its versions, has
 * host_version_rows build the limited rows, and then gives the document back. The pointers borrow
 * from that document, so it must stay held until the rows are built.
 */
#include "host_bridge/local_history_reply.h"

#include <algorithm>

#include "history/documents/document_get.h"
#include "history/documents/kept_views.h"
#include "host_bridge/bridge_reply.h"

namespace kelvo {

namespace {

// Writes an explicit null for a missing value, so a row keeps the same keys whatever its version
// lacks.
template <class Box>
nlohmann::json text_or_null(const Box& box) {
  if (!box.has_value()) return nullptr;
  return *box;
}

}  // namespace

uint32_t host_history_limit(std::optional<uint32_t> requested) {
  if (!requested) return kHostHistoryDefaultLimit;
  return std::clamp<uint32_t>(*requested, 1, kHostHistoryMaxLimit);
}

// The pointers must be non-null and their versions alive during the call; the values are copied
// into the rows. An empty span or a limit of 0 gives [] and not null.
nlohmann::json host_version_rows(std::span<const history::LocalHistoryVersion* const> sorted, uint32_t limit) {
  nlohmann::json rows = nlohmann::json::array();
  const size_t n = std::min<size_t>(sorted.size(), limit);
  for (size_t i = 0; i < n; ++i) {
    const history::LocalHistoryVersion& v = *sorted[i];
    nlohmann::json row = nlohmann::json::object();
    row["branchId"] = text_or_null(v.branch_id);
    row["commitKind"] = text_or_null(v.commit_kind);
    row["id"] = v.id;
    row["isMilestone"] = v.is_milestone;
    row["milestoneTitle"] = text_or_null(v.milestone_title);
    row["pinned"] = v.pinned;
    row["reason"] = v.reason;
    row["reasonLabel"] = v.reason_label;
    row["semanticMode"] = text_or_null(v.semantic_mode);
    row["sizeBytes"] = v.size_bytes;
    row["source"] = text_or_null(v.source);
    row["summary"] = text_or_null(v.summary);
    row["timestampMs"] = v.timestamp_ms;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<nlohmann::json> host_local_history_body(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name, uint32_t limit) {
  history::LocalHistoryGetOptions options;
  options.backfill_from_index = true;
  options.resolve_pool_refs = true;
  // The rows carry no picture or reference: the content references alone are resolved
  // (a version's commit kind and the derivations read them).
  options.resolve_thumb_refs = false;
  auto doc = history::local_history_get_shared(state, drive_id, file_name, options);
  if (!doc.ok()) return failure(io_error_code(doc.error()));
  std::vector<const history::LocalHistoryVersion*> sorted;
  sorted.reserve((*doc)->versions.size());
  for (const history::LocalHistoryVersion& v : (*doc)->versions) sorted.push_back(&v);
  // Stable, so versions with equal times keep their order in the document and the cut at the limit
  // falls on the same ones each time.
  std::stable_sort(sorted.begin(), sorted.end(), [](const history::LocalHistoryVersion* a,
                                                    const history::LocalHistoryVersion* b) {
    return a->timestamp_ms > b->timestamp_ms;
  });
  nlohmann::json rows = host_version_rows(sorted, limit);
  nlohmann::json members = nlohmann::json::object();
  members["activeBranchId"] = (*doc)->active_branch_id ? nlohmann::json(*(*doc)->active_branch_id) : nlohmann::json(nullptr);
  members["driveId"] = (*doc)->drive_id;
  members["fileName"] = (*doc)->file_name;
  // Read before the rows are moved away below. With 250 versions and a limit of 100, returnedCount
  // is 100 and versionCount 250.
  members["returnedCount"] = rows.size();
  members["versionCount"] = (*doc)->versions.size();
  members["versions"] = std::move(rows);
  // The pointers go before the document they point into is handed over.
  sorted.clear();
  history::kept_history_view_let_go(state, std::move(doc).value());
  return bridge_reply(true, nullptr, members);
}

}  // namespace kelvo
