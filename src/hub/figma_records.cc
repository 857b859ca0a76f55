/*
 * Turns the Figma records into JSON text and back by instantiating the record kit's templates for
 * each type. The keys, their order and which are required come from the `RecordSpec`
 * specialisations in the header, so a change of field is made there and not here. Readers fail
 * with the kit's fault text rather than an error code, so a caller that answers the interface has
 * to map it, as `figma_status_get` does.
 */
#include "hub/figma_records.h"

#include "base/record_kit/record_io.h"

namespace kelvo::hub {

Result<FigmaVersionSnapshotRow, std::string> figma_snapshot_row_read(std::string_view text) {
  return kit::read_json_text<FigmaVersionSnapshotRow>(text);
}

// A decoded JSON object holds each key once, so a repeated key can no longer be noticed here,
// unlike in the text reader above.
Result<FigmaVersionSnapshotRow, std::string> figma_snapshot_row_from_value(const nlohmann::json& value) {
  return kit::read_json_value<FigmaVersionSnapshotRow>(value);
}

Result<std::vector<FigmaVersionSnapshotRow>, std::string> figma_snapshot_rows_read(const nlohmann::json& value) {
  return kit::read_json_value<std::vector<FigmaVersionSnapshotRow>>(value);
}

Result<FigmaTrackedFileRow, std::string> figma_tracked_file_row_read(std::string_view text) {
  return kit::read_json_text<FigmaTrackedFileRow>(text);
}

Result<FigmaIntegrationStatus, std::string> figma_status_read(std::string_view body) {
  return kit::read_json_text<FigmaIntegrationStatus>(body);
}

Result<std::vector<FigmaSemanticOp>, std::string> figma_semantic_ops_read(const nlohmann::json& value) {
  return kit::read_json_value<std::vector<FigmaSemanticOp>>(value);
}

std::string figma_snapshot_row_to_json(const FigmaVersionSnapshotRow& row) { return kit::to_json_compact(row); }
// The rows inside the list are written by their own `RecordSpec`, so they have the same form as a
// row written alone.
std::string figma_snapshots_to_json(const FigmaFileSnapshotList& list) { return kit::to_json_compact(list); }
std::string figma_tracked_file_to_json(const FigmaTrackedFileRow& row) { return kit::to_json_compact(row); }
std::string figma_status_to_json(const FigmaIntegrationStatus& status) { return kit::to_json_compact(status); }
std::string figma_semantic_op_to_json(const FigmaSemanticOp& op) { return kit::to_json_compact(op); }
std::string figma_compare_to_json(const FigmaVersionComparison& comparison) {
  return kit::to_json_compact(comparison);
}
std::string figma_restore_session_to_json(const FigmaRestoreSession& session) {
  return kit::to_json_compact(session);
}
std::string figma_preview_to_json(const FigmaVersionPreview& preview) { return kit::to_json_compact(preview); }

}  // namespace kelvo::hub
