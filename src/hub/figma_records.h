// The records of the hub's Figma answers and their interface forms.
//
// The strict records (snapshot rows, the integration status and its tracked files,
// semantic operations) are read through the record kit: exact camelCase keys, unknown
// keys skipped, a key given twice (in answer text) failing, the first missing required
// key failing, null only for the optional fields, integers whole and in range, or the
// positional form (an array of the values in field order). The other records are
// filled member by member from a decoded answer, each member of the wrong JSON type
// giving its default. Every writer gives compact JSON with every key in the order
// below, an absent optional as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo::hub {

// One captured version of a tracked Figma file. The positional form holds 7 to 15
// values: fileKey to source (fileName maybe null), then any leading part of the rest.
struct FigmaVersionSnapshotRow {
  std::string file_key;
  std::string version_id;
  uint64_t captured_at_ms = 0;
  std::optional<std::string> file_name;
  std::string last_modified;
  uint32_t node_count = 0;
  std::string source;
  std::optional<std::string> figma_version_token;
  std::optional<std::string> stable_file_id;
  std::optional<std::string> cloud_version_id;
  std::optional<std::string> preview_cloud_version_id;
  std::optional<std::string> archive_status;
  std::optional<std::string> preview_url;
  std::optional<std::string> restore_tier;
  std::optional<uint64_t> byte_length;
  bool operator==(const FigmaVersionSnapshotRow&) const = default;
};

// One Figma file the hub tracks; the positional form holds exactly six values.
struct FigmaTrackedFileRow {
  std::string id;
  std::string file_key;
  std::optional<std::string> file_name;
  std::optional<std::string> webhook_id;
  std::string web_url;
  std::optional<std::string> created_at;
  bool operator==(const FigmaTrackedFileRow&) const = default;
};

// The hub's view of the integration; the positional form holds exactly nine values.
struct FigmaIntegrationStatus {
  bool ok = false;
  bool oauth_ready = false;
  bool connected = false;
  bool restore_via_api = false;
  std::vector<FigmaTrackedFileRow> tracked_files;
  std::vector<FigmaVersionSnapshotRow> recent_snapshots;
  std::optional<std::string> oauth_start_url;
  std::optional<std::string> restore_hint;
  std::optional<std::string> setup_hint;
  bool operator==(const FigmaIntegrationStatus&) const = default;
};

// The snapshots of one file as listed.
struct FigmaFileSnapshotList {
  bool ok = false;
  std::string file_key;
  std::vector<FigmaVersionSnapshotRow> snapshots;
};

// One change a comparison found; the positional form holds exactly five values.
struct FigmaSemanticOp {
  std::string kind;
  std::string node_id;
  std::string label;
  std::optional<std::string> node_type;
  std::string change_kind;
  bool operator==(const FigmaSemanticOp&) const = default;
};

struct FigmaVersionComparison {
  bool ok = false;
  std::string source = "figma";
  std::string file_key;
  std::string file_name;
  std::optional<std::string> left_version_id;
  std::optional<std::string> right_version_id;
  std::vector<FigmaSemanticOp> semantic_ops;
  std::optional<std::string> render_png_url;
  std::optional<std::string> web_url;
  std::optional<std::string> restore_hint;
};

// A restore session; `restore_token` is handed to the caller and kept nowhere.
struct FigmaRestoreSession {
  bool ok = false;
  std::string restore_token;
  uint64_t expires_in_sec = 900;
  std::string file_key;
  std::string file_name;
  std::string cloud_version_id;
};

struct FigmaVersionPreview {
  bool ok = false;
  std::string file_key;
  std::string version_id;
  std::optional<std::string> preview_url;
  std::optional<std::string> render_png_url;  // always preview_url's value
  std::optional<std::string> archive_status;
  std::optional<std::string> restore_tier;
};

// --- reading ---------------------------------------------------------------------------

// One row from answer text (a key twice fails) or from a decoded value; the kit's
// fault text on failure.
Result<FigmaVersionSnapshotRow, std::string> figma_snapshot_row_read(std::string_view text);
Result<FigmaVersionSnapshotRow, std::string> figma_snapshot_row_from_value(const nlohmann::json& value);
// Every element of an array, in order; the first bad element (or a value that is not
// an array) fails the whole list.
Result<std::vector<FigmaVersionSnapshotRow>, std::string> figma_snapshot_rows_read(const nlohmann::json& value);

// One tracked-file row from JSON text (object or six values).
Result<FigmaTrackedFileRow, std::string> figma_tracked_file_row_read(std::string_view text);

// A whole status answer body (object or nine values, only white space after it).
Result<FigmaIntegrationStatus, std::string> figma_status_read(std::string_view body);

// Operations from a decoded value: an array whose every element is an operation, else
// the failure (nothing of a partly read list is kept).
Result<std::vector<FigmaSemanticOp>, std::string> figma_semantic_ops_read(const nlohmann::json& value);

// --- writing -------------------------------------------------------------------------

std::string figma_snapshot_row_to_json(const FigmaVersionSnapshotRow& row);
std::string figma_snapshots_to_json(const FigmaFileSnapshotList& list);
std::string figma_tracked_file_to_json(const FigmaTrackedFileRow& row);
std::string figma_status_to_json(const FigmaIntegrationStatus& status);
std::string figma_semantic_op_to_json(const FigmaSemanticOp& op);
std::string figma_compare_to_json(const FigmaVersionComparison& comparison);
std::string figma_restore_session_to_json(const FigmaRestoreSession& session);
std::string figma_preview_to_json(const FigmaVersionPreview& preview);

}  // namespace kelvo::hub

namespace kelvo::kit {

template <>
struct RecordSpec<hub::FigmaVersionSnapshotRow> {
  using R = hub::FigmaVersionSnapshotRow;
  static constexpr std::string_view name = "FigmaVersionSnapshotRow";
  static constexpr auto fields = std::tuple{
      field("fileKey", &R::file_key).required(),
      field("versionId", &R::version_id).required(),
      field("capturedAtMs", &R::captured_at_ms).required(),
      field("fileName", &R::file_name).optional(),
      field("lastModified", &R::last_modified).required(),
      field("nodeCount", &R::node_count).required(),
      field("source", &R::source).required(),
      field("figmaVersionToken", &R::figma_version_token),
      field("stableFileId", &R::stable_file_id),
      field("cloudVersionId", &R::cloud_version_id),
      field("previewCloudVersionId", &R::preview_cloud_version_id),
      field("archiveStatus", &R::archive_status),
      field("previewUrl", &R::preview_url),
      field("restoreTier", &R::restore_tier),
      field("byteLength", &R::byte_length),
  };
};

template <>
struct RecordSpec<hub::FigmaTrackedFileRow> {
  using R = hub::FigmaTrackedFileRow;
  static constexpr std::string_view name = "FigmaTrackedFileRow";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("fileKey", &R::file_key).required(),
      field("fileName", &R::file_name).optional(),
      field("webhookId", &R::webhook_id).optional(),
      field("webUrl", &R::web_url).required(),
      field("createdAt", &R::created_at).optional(),
  };
};

template <>
struct RecordSpec<hub::FigmaIntegrationStatus> {
  using R = hub::FigmaIntegrationStatus;
  static constexpr std::string_view name = "FigmaIntegrationStatus";
  static constexpr auto fields = std::tuple{
      field("ok", &R::ok).required(),
      field("oauthReady", &R::oauth_ready).required(),
      field("connected", &R::connected).required(),
      field("restoreViaApi", &R::restore_via_api).required(),
      field("trackedFiles", &R::tracked_files).required(),
      field("recentSnapshots", &R::recent_snapshots).required(),
      field("oauthStartUrl", &R::oauth_start_url).optional(),
      field("restoreHint", &R::restore_hint).optional(),
      field("setupHint", &R::setup_hint).optional(),
  };
};

template <>
struct RecordSpec<hub::FigmaFileSnapshotList> {
  using R = hub::FigmaFileSnapshotList;
  static constexpr std::string_view name = "FigmaFileSnapshotList";
  static constexpr auto fields = std::tuple{
      field("ok", &R::ok),
      field("fileKey", &R::file_key),
      field("snapshots", &R::snapshots),
  };
};

template <>
struct RecordSpec<hub::FigmaSemanticOp> {
  using R = hub::FigmaSemanticOp;
  static constexpr std::string_view name = "FigmaSemanticOp";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind).required(),
      field("nodeId", &R::node_id).required(),
      field("label", &R::label).required(),
      field("nodeType", &R::node_type).optional(),
      field("changeKind", &R::change_kind).required(),
  };
};

template <>
struct RecordSpec<hub::FigmaVersionComparison> {
  using R = hub::FigmaVersionComparison;
  static constexpr std::string_view name = "FigmaVersionComparison";
  static constexpr auto fields = std::tuple{
      field("ok", &R::ok),
      field("source", &R::source),
      field("fileKey", &R::file_key),
      field("fileName", &R::file_name),
      field("leftVersionId", &R::left_version_id),
      field("rightVersionId", &R::right_version_id),
      field("semanticOps", &R::semantic_ops),
      field("renderPngUrl", &R::render_png_url),
      field("webUrl", &R::web_url),
      field("restoreHint", &R::restore_hint),
  };
};

template <>
struct RecordSpec<hub::FigmaRestoreSession> {
  using R = hub::FigmaRestoreSession;
  static constexpr std::string_view name = "FigmaRestoreSession";
  static constexpr auto fields = std::tuple{
      field("ok", &R::ok),
      field("restoreToken", &R::restore_token),
      field("expiresInSec", &R::expires_in_sec),
      field("fileKey", &R::file_key),
      field("fileName", &R::file_name),
      field("cloudVersionId", &R::cloud_version_id),
  };
};

template <>
struct RecordSpec<hub::FigmaVersionPreview> {
  using R = hub::FigmaVersionPreview;
  static constexpr std::string_view name = "FigmaVersionPreview";
  static constexpr auto fields = std::tuple{
      field("ok", &R::ok),
      field("fileKey", &R::file_key),
      field("versionId", &R::version_id),
      field("previewUrl", &R::preview_url),
      field("renderPngUrl", &R::render_png_url),
      field("archiveStatus", &R::archive_status),
      field("restoreTier", &R::restore_tier),
  };
};

}  // namespace kelvo::kit
