// The rows that history commands answer with (written compact only, never read back)
// and the reference records that two commands take in their arguments.
//
// Rows are written with kit::to_json_compact, alone or as std::vector ("[]" when
// empty). The references are read with the two *_read_seq functions below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "history/records/recent_item_storage.h"
#include "history/records/semantic_operations.h"

namespace kelvo::history {

// One version of one file, flattened with its file's identity.
struct LocalHistoryVersionRow {
  std::string drive_id;
  std::optional<std::string> drive_name;
  std::string file_name;
  std::string version_id;
  // Written even when 0, unlike saved_at_ms, whose key is left out at 0.
  uint64_t timestamp_ms = 0;
  uint64_t saved_at_ms = 0;  // LocalHistoryVersion::saved_at_ms
  uint64_t size_bytes = 0;
  // An empty text leaves the key out, so a reader of the row sees a missing thumbRel and not "".
  // The same holds for snapshot_rel, reason_label and note.
  std::string thumb_rel;
  std::string snapshot_rel;
  std::string reason;
  std::string reason_label;
  // Left out only when absent: a present but empty text is still written as "". Reset the member
  // to drop the key.
  std::optional<std::string> risk_detail;
  std::string note;
  // An empty list leaves the key out, as with parent_ids, so readers must take a missing key as no
  // tags.
  std::vector<std::string> tags;
  std::optional<std::string> cloud_version_id;
  std::optional<std::string> stable_file_id;
  std::vector<std::string> parent_ids;
  std::optional<std::string> branch_id;
  std::optional<std::string> branch_type;
  std::optional<std::string> commit_kind;
  std::optional<std::string> semantic_mode;
  std::optional<SemanticOperations> semantic_operations;
  std::optional<std::string> summary;
  std::optional<std::string> change_summary;
  std::optional<std::string> ai_summary;
  std::optional<std::string> milestone_title;
  // Written when false too, as is pinned.
  bool is_milestone = false;
  bool pinned = false;
  std::optional<std::string> source;
  std::optional<RecentItemStorage> storage;
  std::optional<std::string> storage_pool_id;
};

// Counts and flags for one file, identified by drive id and file name together. Zero counts and
// false flags are written out, so a reader can rely on the six keys being there.
struct LocalHistoryFileSummaryRecord {
  std::string drive_id;
  std::string file_name;
  uint32_t version_count = 0;
  uint32_t restorable_count = 0;
  bool has_pinned = false;
  bool has_note = false;
};

// One side branch of one file.
struct LocalHistoryBranchRow {
  std::string drive_id;
  // This and title are the only members whose keys can be missing from the written row.
  std::optional<std::string> drive_name;
  std::string file_name;
  std::string branch_id;
  std::string branch_type;
  std::optional<std::string> title;
  // Goes with head_timestamp_ms: both describe the same version, so change them together.
  std::string head_version_id;
  uint64_t head_timestamp_ms = 0;
  uint32_t version_count = 0;
  // Independent of active as far as this record goes; nothing here rules out both being true.
  bool pending = false;
  bool active = false;
};

// A history whose file no longer exists.
struct OrphanFileHistoryRow {
  // The row carries no drive id, so whoever receives it must already know which drive was asked
  // about.
  std::string file_name;
  uint32_t version_count = 0;
  uint64_t latest_timestamp_ms = 0;
  std::optional<std::string> stable_file_id;  // null when none is known
};

// Reports a skipped link as an ordinary answer and not as an error. A skip can read as applied
// false, stableFileId null, versionsAfter 0 and skipReason "unchanged". Whoever fills it must keep
// applied and skip_reason in step, because the type does not enforce it.
struct FileHistoryLinkResult {
  bool applied = false;
  std::optional<std::string> stable_file_id;  // null when none
  uint32_t versions_after = 0;
  // null when applied; else "empty_path", "unchanged", "both_exist" or "collision"
  std::optional<std::string> skip_reason;
};

// Names one event of one file. The texts are compared exactly, without trimming or case folding,
// so "A.psd" and "a.psd" are different references.
struct RecentEventRef {
  std::string id;
  std::string drive_id;
  std::string file_name;

  bool operator==(const RecentEventRef&) const = default;
};

// Names a whole file and not one of its versions, hence no id.
struct LocalHistorySummaryRef {
  std::string drive_id;
  std::string file_name;

  bool operator==(const LocalHistorySummaryRef&) const = default;
};

// The references of the argument `events` / `files`: a JSON array (maybe empty) whose
// every element is an object with string values for the record's keys (other keys
// ignored). Anything else fails with the reader's message.
Result<std::vector<RecentEventRef>, std::string> recent_event_ref_read_seq(const nlohmann::json& value);
// Elements are checked to be objects before the kit reads them, because the kit would also accept
// a record given as an array of its values. So [["d1","a.psd"]] fails with "invalid type: expected
// struct LocalHistorySummaryRef", and one such element fails the whole list.
Result<std::vector<LocalHistorySummaryRef>, std::string> local_history_summary_ref_read_seq(
    const nlohmann::json& value);

}  // namespace kelvo::history

namespace kelvo::kit {

// No field is marked required because rows are only written. Eight keys have no condition and
// appear in every row: driveId, fileName, versionId, timestampMs, sizeBytes, reason, isMilestone
// and pinned. A new optional member needs when_present here, or its key is written as null when
// absent.
template <>
struct RecordSpec<history::LocalHistoryVersionRow> {
  using R = history::LocalHistoryVersionRow;
  static constexpr std::string_view name = "LocalHistoryVersionRow";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id),
      field("driveName", &R::drive_name).when_present(),
      field("fileName", &R::file_name),
      field("versionId", &R::version_id),
      field("timestampMs", &R::timestamp_ms),
      field("savedAtMs", &R::saved_at_ms).when_nonzero(),
      field("sizeBytes", &R::size_bytes),
      field("thumbRel", &R::thumb_rel).when_not_empty(),
      field("snapshotRel", &R::snapshot_rel).when_not_empty(),
      field("reason", &R::reason),
      field("reasonLabel", &R::reason_label).when_not_empty(),
      field("riskDetail", &R::risk_detail).when_present(),
      field("note", &R::note).when_not_empty(),
      field("tags", &R::tags).when_not_empty(),
      field("cloudVersionId", &R::cloud_version_id).when_present(),
      field("stableFileId", &R::stable_file_id).when_present(),
      field("parentIds", &R::parent_ids).when_not_empty(),
      field("branchId", &R::branch_id).when_present(),
      field("branchType", &R::branch_type).when_present(),
      field("commitKind", &R::commit_kind).when_present(),
      field("semanticMode", &R::semantic_mode).when_present(),
      field("semanticOperations", &R::semantic_operations).when_present(),
      field("summary", &R::summary).when_present(),
      field("changeSummary", &R::change_summary).when_present(),
      field("aiSummary", &R::ai_summary).when_present(),
      field("milestoneTitle", &R::milestone_title).when_present(),
      field("isMilestone", &R::is_milestone),
      field("pinned", &R::pinned),
      field("source", &R::source).when_present(),
      field("storage", &R::storage).when_present(),
      field("storagePoolId", &R::storage_pool_id).when_present(),
  };
};

template <>
struct RecordSpec<history::LocalHistoryFileSummaryRecord> {
  using R = history::LocalHistoryFileSummaryRecord;
  static constexpr std::string_view name = "LocalHistoryFileSummaryRecord";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id),
      field("fileName", &R::file_name),
      field("versionCount", &R::version_count),
      field("restorableCount", &R::restorable_count),
      field("hasPinned", &R::has_pinned),
      field("hasNote", &R::has_note),
  };
};

// An absent driveName or title drops its key; versionCount 0 and the two false flags are still
// written.
template <>
struct RecordSpec<history::LocalHistoryBranchRow> {
  using R = history::LocalHistoryBranchRow;
  static constexpr std::string_view name = "LocalHistoryBranchRow";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id),
      field("driveName", &R::drive_name).when_present(),
      field("fileName", &R::file_name),
      field("branchId", &R::branch_id),
      field("branchType", &R::branch_type),
      field("title", &R::title).when_present(),
      field("headVersionId", &R::head_version_id),
      field("headTimestampMs", &R::head_timestamp_ms),
      field("versionCount", &R::version_count),
      field("pending", &R::pending),
      field("active", &R::active),
  };
};

template <>
struct RecordSpec<history::OrphanFileHistoryRow> {
  using R = history::OrphanFileHistoryRow;
  static constexpr std::string_view name = "OrphanFileHistoryRow";
  // stableFileId deliberately has no when_present: the key stays and holds null when no id is
  // known. Adding the condition would change null into a missing key for the reader.
  static constexpr auto fields = std::tuple{
      field("fileName", &R::file_name),
      field("versionCount", &R::version_count),
      field("latestTimestampMs", &R::latest_timestamp_ms),
      field("stableFileId", &R::stable_file_id),
  };
};

template <>
struct RecordSpec<history::FileHistoryLinkResult> {
  using R = history::FileHistoryLinkResult;
  static constexpr std::string_view name = "FileHistoryLinkResult";
  // Both optional members are written as null when absent, so the answer has the same four keys
  // whether or not the link was applied.
  static constexpr auto fields = std::tuple{
      field("applied", &R::applied),
      field("stableFileId", &R::stable_file_id),
      field("versionsAfter", &R::versions_after),
      field("skipReason", &R::skip_reason),
  };
};

template <>
struct RecordSpec<history::RecentEventRef> {
  using R = history::RecentEventRef;
  // read_object_seq puts this name into its failure message, so renaming it changes text that
  // callers may see.
  static constexpr std::string_view name = "RecentEventRef";
  // The three keys are required, so a reference without an id fails the read and does not become
  // one with an empty id.
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
  };
};

template <>
struct RecordSpec<history::LocalHistorySummaryRef> {
  using R = history::LocalHistorySummaryRef;
  static constexpr std::string_view name = "LocalHistorySummaryRef";
  // Both keys are required, because a drive id or a file name alone does not identify a history.
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
  };
};

}  // namespace kelvo::kit
