// HistoryIndex: the store-wide index History/history_index.json, with its protection
// summary (SafetyStatus) and its Live Guard slot (LiveGuardSlot).
//
// Read with the record kit (kit::read_json_text<HistoryIndex>); written with
// history_index_write_json, which refuses a slot root path that is not UTF-8. The
// declared load limits are the index loader's cuts (kit::apply_load_limits): at most
// 5000 recent items (the first), item and status cuts, slot values only cut (a blank
// optional value of the slot stays present).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "history/records/recent_file_item.h"

namespace kelvo::history {

inline constexpr std::string_view kHistoryIndexRel = "History/history_index.json";
// The pseudo version id that stands for the Live Guard slot.
inline constexpr std::string_view kLiveGuardSlotVersionId = "live_guard_slot";

struct SafetyStatus {
  std::string level;  // "safe", "risky" or "danger"
  std::string subtitle;
  uint64_t last_updated_ms = 0;
  uint32_t protected_file_count = 0;

  bool operator==(const SafetyStatus&) const = default;
};

struct LiveGuardSlot {
  std::string event_id;
  std::string drive_id;
  std::string file_name;
  uint64_t last_checkpoint_ms = 0;
  uint64_t last_full_snapshot_ms = 0;
  std::string snapshot_rel;
  std::string thumb_rel;
  uint64_t size_bytes = 0;
  uint64_t source_mtime_ms = 0;
  std::string source_kind;
  std::string source_remote_etag;
  std::optional<std::string> manifest_rel;
  std::optional<std::string> manifest_id;
  std::optional<std::string> base_manifest_id;
  uint32_t delta_chain_length = 0;
  std::optional<std::string> stable_file_id;
  std::string session_id;
  bool recovery_pending = false;
  std::optional<std::string> swapped_version_id;
  std::optional<std::string> slot_root_abs;  // an absolute path's bytes

  bool operator==(const LiveGuardSlot&) const = default;
};

// The most recent items an index keeps: the newest first, older ones cut at its load
// and save.
inline constexpr size_t kHistoryIndexRecentKept = 5000;

struct HistoryIndex {
  uint32_t v = 1;
  std::vector<RecentFileItem> recent;
  SafetyStatus safety;
  std::optional<LiveGuardSlot> live_guard;
  bool live_guard_layer_migrated = false;

  bool operator==(const HistoryIndex&) const = default;
};

// The status of a newly created index: "safe" with its first-run subtitle, count 0.
SafetyStatus safety_status_new(uint64_t now_ms);

// The subtitle of the status after a version kept before a risky step.
inline constexpr std::string_view kRiskCheckpointSubtitle = "위험 작업 감지: 보호 스냅샷을 생성했어요.";

// The status after a version was recorded with save reason `reason`: "risky" for
// "conflict_saved" and "network_error_saved", else "safe" (with its own subtitle for
// "risk_checkpoint"); count 0. "danger" is only for failures (a capture whose content
// could not be stored, capture/record_local_version.h).
SafetyStatus safety_status_after_save(std::string_view reason, uint64_t now_ms);

// A stored status as it reads now: the "danger" that older programs stored after a
// "risk_checkpoint" (a size rule or a step kept before, never a failure) reads "safe"
// with its subtitle; any other status as stored.
SafetyStatus safety_status_as_read(SafetyStatus stored);

// The pretty text of the index file, or "path contains invalid UTF-8 characters" when
// the slot's root path is not valid UTF-8.
Result<std::string, std::string> history_index_write_json(const HistoryIndex& index);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::SafetyStatus> {
  using R = history::SafetyStatus;
  static constexpr std::string_view name = "SafetyStatus";
  static constexpr auto fields = std::tuple{
      field("level", &R::level).required().cut_to(64),
      field("subtitle", &R::subtitle).required().cut_to(2048),
      field("lastUpdatedMs", &R::last_updated_ms).required(),
      field("protectedFileCount", &R::protected_file_count),
  };
};

template <>
struct RecordSpec<history::LiveGuardSlot> {
  using R = history::LiveGuardSlot;
  static constexpr std::string_view name = "LiveGuardSlot";
  static constexpr auto fields = std::tuple{
      field("eventId", &R::event_id).required().cut_to(8192),
      field("driveId", &R::drive_id).required().cut_to(8192),
      field("fileName", &R::file_name).required().cut_to(262144),
      field("lastCheckpointMs", &R::last_checkpoint_ms).required(),
      field("lastFullSnapshotMs", &R::last_full_snapshot_ms),
      field("snapshotRel", &R::snapshot_rel).when_not_empty().cut_to(262144),
      field("thumbRel", &R::thumb_rel).when_not_empty().cut_to(262144),
      field("sizeBytes", &R::size_bytes).required(),
      field("sourceMtimeMs", &R::source_mtime_ms),
      field("sourceKind", &R::source_kind).when_not_empty().cut_to(64),
      field("sourceRemoteEtag", &R::source_remote_etag).when_not_empty().cut_to(8192),
      field("manifestRel", &R::manifest_rel).when_present().cut_to(262144),
      field("manifestId", &R::manifest_id).when_present().cut_to(8192),
      field("baseManifestId", &R::base_manifest_id).when_present().cut_to(8192),
      field("deltaChainLength", &R::delta_chain_length).when_nonzero(),
      field("stableFileId", &R::stable_file_id).when_present().cut_to(256),
      field("sessionId", &R::session_id).when_not_empty().cut_to(8192),
      field("recoveryPending", &R::recovery_pending).when_nonzero(),
      field("swappedVersionId", &R::swapped_version_id).when_present().cut_to(8192),
      field("slotRootAbs", &R::slot_root_abs).when_present(),
  };
};

template <>
struct RecordSpec<history::HistoryIndex> {
  using R = history::HistoryIndex;
  static constexpr std::string_view name = "HistoryIndex";
  static constexpr auto fields = std::tuple{
      field("v", &R::v).required(),
      field("recent", &R::recent).required().keep_first(history::kHistoryIndexRecentKept),
      field("safety", &R::safety).required(),
      field("liveGuard", &R::live_guard),  // null when there is no slot
      field("liveGuardLayerMigrated", &R::live_guard_layer_migrated),
  };
};

}  // namespace kelvo::kit
