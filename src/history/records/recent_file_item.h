// RecentFileItem: one saved version of one tracked file as a line of a recent-files
// list (the history index, the cloud-history recent cache, command results).
//
// Read and written with the record kit (record_io.h), alone or as std::vector. The
// declared load limits are the history index loader's cuts (kit::apply_load_limits,
// load_limits.h); items of the cloud-history recent cache are not cut. The manifest
// id check (recent_item_check_manifest_id) is not part of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "history/records/recent_item_storage.h"
#include "history/records/semantic_operations.h"

namespace kelvo::history {

struct RecentFileItem {
  std::string id;  // the version's id (local) or the cloud version's id
  std::string drive_id;
  std::string file_name;
  std::string reason;
  uint64_t timestamp_ms = 0;  // when the version was captured
  uint64_t saved_at_ms = 0;   // when its file was saved (LocalHistoryVersion::saved_at_ms); 0: unknown
  std::string reason_label;
  // The version's fixed detail sentence (LocalHistoryVersion::risk_detail: a restore's
  // backup, the restored content, a size check), so a recent list says what the
  // timeline says; absent in items stored before it was kept.
  std::optional<std::string> risk_detail;
  std::optional<std::string> drive_name;
  std::optional<std::string> source;  // "local" or "cloud"
  std::optional<std::string> stable_file_id;
  std::optional<std::string> cloud_version_id;
  std::optional<RecentItemStorage> storage;
  std::optional<std::string> semantic_mode;
  std::optional<SemanticOperations> semantic_operations;
  std::optional<std::string> summary;
  std::optional<std::string> milestone_title;
  std::optional<std::string> branch_id;
  std::optional<std::string> commit_kind;
  std::vector<std::string> parent_ids;
  std::optional<std::string> branch_type;
  bool is_milestone = false;
  std::optional<std::string> status;
  std::optional<std::string> kind;  // "full_snapshot" or "delta", any ASCII case
  bool pinned = false;
  std::optional<std::string> client_label;
  std::optional<uint64_t> byte_length;
  std::optional<std::string> manifest_id;  // 64 lower-case hex digits
  std::optional<std::string> storage_tier;
  std::optional<std::string> storage_pool_id;
  std::string note;
  std::vector<std::string> tags;

  bool operator==(const RecentFileItem&) const = default;
};

// The time an item is shown with and listed by: when its file was saved, else (an item
// stored before that was kept, an activity-log save) when it was captured.
inline uint64_t recent_item_shown_ms(const RecentFileItem& item) {
  return item.saved_at_ms != 0 ? item.saved_at_ms : item.timestamp_ms;
}

// True when `a` is listed above `b`: the newer shown time first, then the newer capture.
inline bool recent_item_shown_before(const RecentFileItem& a, const RecentFileItem& b) {
  const uint64_t shown_a = recent_item_shown_ms(a), shown_b = recent_item_shown_ms(b);
  if (shown_a != shown_b) return shown_a > shown_b;
  return a.timestamp_ms > b.timestamp_ms;
}

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::RecentFileItem> {
  using R = history::RecentFileItem;
  static constexpr std::string_view name = "RecentFileItem";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required().cut_to(8192),
      field("driveId", &R::drive_id).required().cut_to(8192),
      field("fileName", &R::file_name).required().cut_to(262144),
      field("reason", &R::reason).required().cut_to(128),
      field("timestampMs", &R::timestamp_ms).required(),
      field("savedAtMs", &R::saved_at_ms).when_nonzero(),
      field("reasonLabel", &R::reason_label).when_not_empty().cut_to(8192),
      field("riskDetail", &R::risk_detail).when_present().cut_to(8192).blank_becomes_absent(),
      field("driveName", &R::drive_name).when_present().cut_to(512).blank_becomes_absent(),
      field("source", &R::source).when_present().cut_to(64).blank_becomes_absent(),
      field("stableFileId", &R::stable_file_id).when_present().cut_to(256).blank_becomes_absent(),
      field("cloudVersionId", &R::cloud_version_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("storage", &R::storage).when_present(),
      field("semanticMode", &R::semantic_mode).when_present().cut_to(64).blank_becomes_absent(),
      field("semanticOperations", &R::semantic_operations)
          .when_present()
          .on_load(&history::bound_semantic_operations),
      field("summary", &R::summary).when_present().cut_to(2048).blank_becomes_absent(),
      field("milestoneTitle", &R::milestone_title).when_present().cut_to(2048).blank_becomes_absent(),
      field("branchId", &R::branch_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("commitKind", &R::commit_kind).when_present().cut_to(64).blank_becomes_absent(),
      field("parentIds", &R::parent_ids).when_not_empty().keep_first(128).cut_to(8192),
      field("branchType", &R::branch_type).when_present().cut_to(64).blank_becomes_absent(),
      field("isMilestone", &R::is_milestone),
      field("status", &R::status).when_present().cut_to(64).blank_becomes_absent(),
      field("kind", &R::kind).when_present().cut_to(64).blank_becomes_absent(),
      field("pinned", &R::pinned),
      field("clientLabel", &R::client_label).when_present().cut_to(8192).blank_becomes_absent(),
      field("byteLength", &R::byte_length).when_present(),
      field("manifestId", &R::manifest_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("storageTier", &R::storage_tier).when_present().cut_to(64).blank_becomes_absent(),
      field("storagePoolId", &R::storage_pool_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("note", &R::note).when_not_empty(),
      field("tags", &R::tags).when_not_empty(),
  };
};

}  // namespace kelvo::kit
