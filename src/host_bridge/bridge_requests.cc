/*
 * Decodes the inputs of the bridge's routes into typed records. The from_form functions pull named
 * keys out of a parsed query and stop at the first one refused, so the order of the reads decides
 * which description the client gets. The body readers hand the JSON text to the record kit, which
 * works from the RecordSpec tables in the header. Neither kind looks at whether a token is right;
 * that is left to the routes.
 */
#include "host_bridge/bridge_requests.h"

#include "base/record_kit/record_io.h"

namespace kelvo {

namespace {

// Reads the declared text keys of a query record, stopping at the first refusal.
#define KELVO_QUERY_TEXT(out, key)             \
  {                                            \
    auto value = form.text(key);               \
    if (!value.ok()) return failure(value.error()); \
    out = std::move(*value);                   \
  }
// Like the text macro, this returns from the function that uses it, so it fits only where a
// failure with a text description can be returned. A key that is not given leaves the field
// without a value.
#define KELVO_QUERY_U32(out, key)              \
  {                                            \
    auto value = form.u32(key);                \
    if (!value.ok()) return failure(value.error()); \
    out = *value;                              \
  }

// Turns an absent key into a failure, for example "missing field `versionId`". Only presence is
// tested here, not whether the text is empty.
Result<std::string, std::string> required_text(const QueryForm& form, std::string_view key) {
  auto value = form.text(key);
  if (!value.ok()) return failure(value.error());
  if (!*value) return failure("missing field `" + std::string(key) + "`");
  return std::move(**value);
}

}  // namespace

// With no key required, this fails only when the form refuses a value.
Result<DocumentStateQuery, std::string> DocumentStateQuery::from_form(const QueryForm& form) {
  DocumentStateQuery q;
  KELVO_QUERY_TEXT(q.active_document_path, "activeDocumentPath");
  KELVO_QUERY_TEXT(q.photoshop_document_id, "photoshopDocumentId");
  KELVO_QUERY_TEXT(q.photoshop_document_title, "photoshopDocumentTitle");
  KELVO_QUERY_TEXT(q.photoshop_document_saved, "photoshopDocumentSaved");
  KELVO_QUERY_TEXT(q.photoshop_save_in_progress, "photoshopSaveInProgress");
  KELVO_QUERY_TEXT(q.photoshop_modal_busy, "photoshopModalBusy");
  KELVO_QUERY_TEXT(q.photoshop_ms_since_save_notification, "photoshopMsSinceSaveNotification");
  KELVO_QUERY_TEXT(q.photoshop_ms_since_last_user_edit, "photoshopMsSinceLastUserEdit");
  return q;
}

Result<LocalHistoryQuery, std::string> LocalHistoryQuery::from_form(const QueryForm& form) {
  LocalHistoryQuery q;
  KELVO_QUERY_TEXT(q.drive_id, "driveId");
  KELVO_QUERY_TEXT(q.file_name, "fileName");
  KELVO_QUERY_TEXT(q.current_path, "currentPath");
  KELVO_QUERY_U32(q.limit, "limit");
  return q;
}

// The version id is read first, so a query that lacks it and also has a bad maxPx is refused for
// the missing id.
Result<LocalHistoryPreviewQuery, std::string> LocalHistoryPreviewQuery::from_form(const QueryForm& form) {
  LocalHistoryPreviewQuery q;
  auto version = required_text(form, "versionId");
  if (!version.ok()) return failure(version.error());
  q.version_id = std::move(*version);
  KELVO_QUERY_U32(q.max_px, "maxPx");
  KELVO_QUERY_TEXT(q.drive_id, "driveId");
  KELVO_QUERY_TEXT(q.file_name, "fileName");
  KELVO_QUERY_TEXT(q.current_path, "currentPath");
  return q;
}

// The token is only carried along here; refusal_before_body compares it before the upload's body
// is read.
Result<ShadowUploadQuery, std::string> ShadowUploadQuery::from_form(const QueryForm& form) {
  ShadowUploadQuery q;
  auto drive = required_text(form, "driveId");
  if (!drive.ok()) return failure(drive.error());
  q.drive_id = std::move(*drive);
  auto file = required_text(form, "fileName");
  if (!file.ok()) return failure(file.error());
  q.file_name = std::move(*file);
  KELVO_QUERY_TEXT(q.extension, "extension");
  KELVO_QUERY_TEXT(q.token, "token");
  return q;
}

#undef KELVO_QUERY_TEXT
#undef KELVO_QUERY_U32

// This and the readers below differ only in the record type, which selects the field table. The
// view is needed during the call alone, as the record owns its strings.
Result<RestoreLocalVersionBody, std::string> read_restore_local_version_body(std::string_view text) {
  return kit::read_json_text<RestoreLocalVersionBody>(text);
}
Result<SemanticSaveOpsBody, std::string> read_semantic_save_ops_body(std::string_view text) {
  return kit::read_json_text<SemanticSaveOpsBody>(text);
}
Result<SemanticMergeAppliedBody, std::string> read_semantic_merge_applied_body(std::string_view text) {
  return kit::read_json_text<SemanticMergeAppliedBody>(text);
}
Result<CheckpointBody, std::string> read_checkpoint_body(std::string_view text) {
  return kit::read_json_text<CheckpointBody>(text);
}
Result<ShadowCheckpointBody, std::string> read_shadow_checkpoint_body(std::string_view text) {
  return kit::read_json_text<ShadowCheckpointBody>(text);
}

}  // namespace kelvo
