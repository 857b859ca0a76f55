// The inputs of the bridge's routes, each decoded once before its handler runs: the
// query records of the GET routes and of the shadow upload, and the JSON body records
// of the POST routes. Every body record has an optional "token" (null counts as
// absent), the route's own token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "host_bridge/query_form.h"

namespace kelvo {

// --- query records; from_form fails with the decoder's description ---------------------

struct DocumentStateQuery {
  // The values in this record all stay text, flags and millisecond counts included: from_form does
  // not parse them, so whoever uses one must deal with text that is not a number or a flag.
  std::optional<std::string> active_document_path;
  std::optional<std::string> photoshop_document_id;
  std::optional<std::string> photoshop_document_title;
  std::optional<std::string> photoshop_document_saved;
  std::optional<std::string> photoshop_save_in_progress;
  std::optional<std::string> photoshop_modal_busy;
  std::optional<std::string> photoshop_ms_since_save_notification;
  std::optional<std::string> photoshop_ms_since_last_user_edit;
  static Result<DocumentStateQuery, std::string> from_form(const QueryForm& form);
};

// An empty query decodes to this record with nothing set, so a handler must cope with each field
// missing.
struct LocalHistoryQuery {
  std::optional<std::string> drive_id;
  std::optional<std::string> file_name;
  std::optional<std::string> current_path;
  // Kept apart from zero: no value means the client named no limit.
  std::optional<uint32_t> limit;
  static Result<LocalHistoryQuery, std::string> from_form(const QueryForm& form);
};

// Only the version must be named; drive, file and path can be left out.
struct LocalHistoryPreviewQuery {
  std::string version_id;  // required
  std::optional<uint32_t> max_px;
  std::optional<std::string> drive_id;
  std::optional<std::string> file_name;
  std::optional<std::string> current_path;
  static Result<LocalHistoryPreviewQuery, std::string> from_form(const QueryForm& form);
};

// Decoded from the query before the body is taken in, so that a bad query or token can be refused
// without reading the upload.
struct ShadowUploadQuery {
  std::string drive_id;   // required
  std::string file_name;  // required
  std::optional<std::string> extension;
  // Optional because the authorization header is handed to the same token check.
  std::optional<std::string> token;
  static Result<ShadowUploadQuery, std::string> from_form(const QueryForm& form);
};

// --- body records -----------------------------------------------------------------------

struct RestoreLocalVersionBody {
  // The route moves the token out of a first decoding to check it, then decodes the body again for
  // the work, so this field is still filled in the record the task receives.
  std::optional<std::string> token;
  std::optional<std::string> drive_id;
  std::optional<std::string> file_name;
  std::optional<std::string> current_path;
  // The one field a restore cannot do without. Drive, file and path are optional in the record,
  // and check_restore_request looks at the record before any work is queued.
  std::string version_id;
  std::optional<std::string> mode;
};

// Drive and file are plain strings because the field table demands them; an absent one is refused
// while decoding and never reaches the route's checks.
struct SemanticSaveOpsBody {
  std::optional<std::string> token;
  std::string drive_id;
  std::string file_name;
  // Elements stay raw JSON, so decoding this record says nothing about the shape of a single
  // operation.
  std::vector<nlohmann::json> semantic_operations;
};

struct SemanticMergeAppliedBody {
  std::optional<std::string> token;
  std::string drive_id;
  std::string file_name;
  std::optional<std::string> source;
  // An optional count keeps "not reported" distinct from a reported 0, here and for the applied
  // count.
  std::optional<uint64_t> matched_layer_count;
  std::optional<uint64_t> applied_layer_count;
  std::vector<std::string> applied_layer_names;
  std::vector<std::string> missing_layer_names;
};

// Decoding serves to check the shape and find the token: the live-guard JSON routes then answer
// with a failure code and queue no work.
struct CheckpointBody {
  std::optional<std::string> token;
  std::string drive_id;
  std::string file_name;
  std::optional<std::string> source_kind;
};

struct ShadowCheckpointBody {
  std::optional<std::string> token;
  std::string drive_id;
  std::string file_name;
  std::string shadow_path;
  // A plain bool with a default, so a record built without it asks for no deletion.
  bool delete_after = false;
};

// Reads a body record from its JSON text (well-formed JSON already); fails with the
// record kit's description.
Result<RestoreLocalVersionBody, std::string> read_restore_local_version_body(std::string_view text);
// A failure of any of these readers reaches the client as status 422, behind kJsonShapeRefusal.
Result<SemanticSaveOpsBody, std::string> read_semantic_save_ops_body(std::string_view text);
Result<SemanticMergeAppliedBody, std::string> read_semantic_merge_applied_body(std::string_view text);
Result<CheckpointBody, std::string> read_checkpoint_body(std::string_view text);
Result<ShadowCheckpointBody, std::string> read_shadow_checkpoint_body(std::string_view text);

}  // namespace kelvo

namespace kelvo::kit {

// Ties JSON member names to C++ members for the record kit. The quoted names are what clients
// send, so a C++ member can be renamed freely but a quoted name cannot. The body
// {"versionId":"v1"} is enough for this record; {} is refused.
template <>
struct RecordSpec<RestoreLocalVersionBody> {
  using R = RestoreLocalVersionBody;
  static constexpr std::string_view name = "RestoreLocalVersionBody";
  static constexpr auto fields = std::tuple{
      field("token", &R::token).optional(),
      field("driveId", &R::drive_id).optional(),
      field("fileName", &R::file_name).optional(),
      field("currentPath", &R::current_path).optional(),
      field("versionId", &R::version_id).required(),
      field("mode", &R::mode).optional(),
  };
};

template <>
struct RecordSpec<SemanticSaveOpsBody> {
  using R = SemanticSaveOpsBody;
  static constexpr std::string_view name = "SemanticSaveOpsBody";
  // The token, drive and file are marked optional or required; the operations carry neither mark.
  static constexpr auto fields = std::tuple{
      field("token", &R::token).optional(),
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("semanticOperations", &R::semantic_operations),
  };
};

// A new member of the struct needs a line here too, otherwise the kit has no name to fill it from.
template <>
struct RecordSpec<SemanticMergeAppliedBody> {
  using R = SemanticMergeAppliedBody;
  static constexpr std::string_view name = "SemanticMergeAppliedBody";
  // The counts are marked optional to match their std::optional members, whereas the two name
  // lists are plain vectors and carry no mark.
  static constexpr auto fields = std::tuple{
      field("token", &R::token).optional(),
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("source", &R::source).optional(),
      field("matchedLayerCount", &R::matched_layer_count).optional(),
      field("appliedLayerCount", &R::applied_layer_count).optional(),
      field("appliedLayerNames", &R::applied_layer_names),
      field("missingLayerNames", &R::missing_layer_names),
  };
};

template <>
struct RecordSpec<CheckpointBody> {
  using R = CheckpointBody;
  static constexpr std::string_view name = "CheckpointBody";
  static constexpr auto fields = std::tuple{
      field("token", &R::token).optional(),
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("sourceKind", &R::source_kind).optional(),
  };
};

// Differs from the plain checkpoint in demanding shadowPath, so a body lacking it is refused for
// its shape before its token is looked at.
template <>
struct RecordSpec<ShadowCheckpointBody> {
  using R = ShadowCheckpointBody;
  static constexpr std::string_view name = "ShadowCheckpointBody";
  static constexpr auto fields = std::tuple{
      field("token", &R::token).optional(),
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("shadowPath", &R::shadow_path).required(),
      field("deleteAfter", &R::delete_after),
  };
};

}  // namespace kelvo::kit
