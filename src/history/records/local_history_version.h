// LocalHistoryVersion: one saved version of a tracked file, with the small records
// it owns (VersionAnnotationEntry, LinkedAssetInfo; RecentItemStorage).
//
// Read and written with the record kit (record_io.h): kit::read_json_text<...>,
// kit::to_json_pretty / kit::to_json_compact, also for std::vector of them. Member
// defaults are the values of absent keys. The declared load limits are those of a
// history document's loader (kit::apply_load_limits, load_limits.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/front_vector.h"
#include "base/record_kit/fields.h"
#include "base/record_kit/optional_box.h"
#include "base/record_kit/record_io_extern.h"
#include "history/records/recent_item_storage.h"
#include "history/records/semantic_operations.h"

namespace kelvo::history {

// A note with tags that the user attached to a version.
struct VersionAnnotationEntry {
  std::string id;  // "ann_<uuid>", or "ann_legacy_<version id>"
  uint64_t created_at = 0;  // ms since the Unix epoch
  std::string note;
  std::vector<std::string> tags;

  bool operator==(const VersionAnnotationEntry&) const = default;
};

// A file that a document links to.
struct LinkedAssetInfo {
  std::string path;                // "/" separators
  std::optional<std::string> hash;  // SHA-256, 64 lower-case hex digits

  bool operator==(const LinkedAssetInfo&) const = default;
};

// The longest note and summary a version keeps (the loader cuts longer ones, on a
// UTF-8 character boundary).
inline constexpr size_t kVersionNoteMaxBytes = 65536;
inline constexpr size_t kVersionSummaryMaxBytes = 2048;

// Members rarely present are boxed (kit::OptionalBox, used as std::optional): a
// document holds up to 50000 versions, and each byte of the record is 50 kB of it.
struct LocalHistoryVersion {
  std::string id;
  uint64_t timestamp_ms = 0;  // when it was captured: the order of a file's versions
  // When the file was saved: its modification time when it was captured (ms); 0 for
  // versions recorded before it was kept, and where it is not known (version_saved_ms).
  uint64_t saved_at_ms = 0;
  std::string reason;
  uint64_t size_bytes = 0;
  std::string snapshot_rel;  // data-root relative; ".manifest.json" for chunked content
  std::string reason_label;
  std::string risk_detail;
  bool pinned = false;
  std::string note;
  std::vector<std::string> tags;
  std::vector<VersionAnnotationEntry> annotations;
  std::string thumb_rel;
  kit::OptionalBox<std::vector<std::string>> fonts_snapshot;
  kit::OptionalBox<std::vector<LinkedAssetInfo>> linked_assets;
  kit::OptionalBox<std::string> cloud_version_id;
  kit::OptionalBox<std::string> source;  // "local", "cloud", "catalog_stub"
  kit::OptionalBox<RecentItemStorage> storage;
  std::vector<std::string> parent_ids;
  std::optional<std::string> branch_id;
  std::optional<std::string> commit_kind;    // "snapshot", "delta", "merge", "inject"
  std::optional<std::string> semantic_mode;  // "full", "adapter", "none"
  kit::OptionalBox<std::string> summary;
  kit::OptionalBox<std::string> change_summary;
  kit::OptionalBox<std::string> ai_summary;
  bool is_milestone = false;
  kit::OptionalBox<std::string> milestone_title;
  kit::OptionalBox<SemanticOperations> semantic_operations;
  kit::OptionalBox<std::string> storage_pool_id;
  std::optional<std::string> content_hash;
  kit::OptionalBox<std::string> cloud_upload_state;  // "pending", "synced", "failed"
  // Why the last upload of a "failed" version did not go through: the upload's error
  // code (with its detail). Absent: no failure recorded (also every older document).
  kit::OptionalBox<std::string> cloud_upload_error;

  bool operator==(const LocalHistoryVersion&) const = default;
};

// The time a version is shown with: when its file was saved, else (a version recorded
// before that was kept) when it was captured.
// A document's list of versions. A new version usually goes in at the front, which a
// FrontVector does without moving the others (front_vector.h).
using LocalHistoryVersions = FrontVector<LocalHistoryVersion>;

inline uint64_t version_saved_ms(const LocalHistoryVersion& version) {
  return version.saved_at_ms != 0 ? version.saved_at_ms : version.timestamp_ms;
}

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::VersionAnnotationEntry> {
  using R = history::VersionAnnotationEntry;
  static constexpr std::string_view name = "VersionAnnotationEntry";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("createdAt", &R::created_at).required(),
      field("note", &R::note),
      field("tags", &R::tags).when_not_empty(),
  };
};

template <>
struct RecordSpec<history::LinkedAssetInfo> {
  using R = history::LinkedAssetInfo;
  static constexpr std::string_view name = "LinkedAssetInfo";
  static constexpr auto fields = std::tuple{
      field("path", &R::path).required().cut_to(262144),
      field("hash", &R::hash).when_present().cut_to(256).blank_becomes_absent(),
  };
};

template <>
struct RecordSpec<history::LocalHistoryVersion> {
  using R = history::LocalHistoryVersion;
  static constexpr std::string_view name = "LocalHistoryVersion";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required().cut_to(8192),
      field("timestampMs", &R::timestamp_ms).required(),
      field("savedAtMs", &R::saved_at_ms).when_nonzero(),
      field("reason", &R::reason).required().cut_to(256),
      field("sizeBytes", &R::size_bytes).required(),
      field("snapshotRel", &R::snapshot_rel).required().cut_to(262144),
      field("reasonLabel", &R::reason_label).when_not_empty().cut_to(8192),
      field("riskDetail", &R::risk_detail).when_not_empty().cut_to(65536),
      field("pinned", &R::pinned),
      field("note", &R::note).cut_to(history::kVersionNoteMaxBytes),
      field("tags", &R::tags).when_not_empty().keep_first(128).cut_to(256),
      field("annotations", &R::annotations).when_not_empty(),
      field("thumbRel", &R::thumb_rel).when_not_empty().cut_to(262144),
      field("fontsSnapshot", &R::fonts_snapshot).when_present().keep_first(512).cut_to(2048),
      field("linkedAssets", &R::linked_assets).when_present().keep_first(256),
      field("cloudVersionId", &R::cloud_version_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("source", &R::source).when_present().cut_to(64).blank_becomes_absent(),
      field("storage", &R::storage).when_present(),
      field("parentIds", &R::parent_ids).when_not_empty().keep_first(128).cut_to(8192),
      field("branchId", &R::branch_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("commitKind", &R::commit_kind).when_present().cut_to(64).blank_becomes_absent(),
      field("semanticMode", &R::semantic_mode).when_present().cut_to(64).blank_becomes_absent(),
      field("summary", &R::summary).when_present().cut_to(history::kVersionSummaryMaxBytes).blank_becomes_absent(),
      field("changeSummary", &R::change_summary).when_present(),
      field("aiSummary", &R::ai_summary).when_present(),
      field("isMilestone", &R::is_milestone),
      field("milestoneTitle", &R::milestone_title).when_present().cut_to(2048).blank_becomes_absent(),
      field("semanticOperations", &R::semantic_operations)
          .when_present()
          .on_load(&history::bound_semantic_operations),
      field("storagePoolId", &R::storage_pool_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("contentHash", &R::content_hash).when_present(),
      field("cloudUploadState", &R::cloud_upload_state).when_present(),
      field("cloudUploadError", &R::cloud_upload_error).when_present().cut_to(2048).blank_becomes_absent(),
  };
};

}  // namespace kelvo::kit

// Read and written in one unit (local_history_document.cc).
KELVO_RECORD_IO_EXTERN(kelvo::history::LocalHistoryVersion)
