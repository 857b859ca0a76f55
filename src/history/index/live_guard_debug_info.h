// Live Guard's diagnostic record and its auto-exempt size. Host-driven Live Guard
// checkpoints are switched off, so the record describes an empty slot: the slot of the
// history index is never consulted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record_kit/fields.h"

namespace kelvo::history {

// The auto-exempt size when the environment sets none (100 MiB).
inline constexpr uint64_t kLiveGuardAutoExemptDefaultBytes = 104'857'600;
// The cut-off of APFS clone slots (16 GiB).
inline constexpr uint64_t kLiveGuardApfsCutoffBytes = 17'179'869'184;
// The environment variable that sets the auto-exempt size.
inline constexpr const char* kLiveGuardAutoExemptEnv = "KELVO_LIVE_GUARD_AUTO_EXEMPT_BYTES";

struct LiveGuardDebugInfo {
  bool has_slot = false;
  std::string mode = "empty";
  std::string drive_id;
  std::string file_name;
  uint64_t size_bytes = 0;
  uint64_t last_checkpoint_ms = 0;
  std::string manifest_id_short;
  std::string base_manifest_id_short;
  uint32_t chain_length = 0;
  uint32_t chain_max_depth = 0;
  std::vector<std::string> manifest_id_trail_short;
  std::string slot_kind = "default";
  std::string slot_volume_path;
  uint64_t effective_cutoff_bytes = 0;
  uint64_t fallback_cutoff_bytes = 0;
  uint64_t apfs_cutoff_bytes = kLiveGuardApfsCutoffBytes;
};

// The auto-exempt size, read from the environment at each call: a decimal unsigned
// 64-bit number (white space trimmed, an optional leading "+"); unset, not UTF-8,
// malformed, overflowing or 0 gives kLiveGuardAutoExemptDefaultBytes.
uint64_t live_guard_auto_exempt_bytes();

// The record of an empty slot: both cut-offs the auto-exempt size, chainMaxDepth 0
// (the command that answers it sets its own). Reads no file; never fails.
LiveGuardDebugInfo live_guard_debug_info_empty();

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::LiveGuardDebugInfo> {
  using R = history::LiveGuardDebugInfo;
  static constexpr std::string_view name = "LiveGuardDebugInfo";
  static constexpr auto fields = std::tuple{
      field("hasSlot", &R::has_slot),
      field("mode", &R::mode),
      field("driveId", &R::drive_id),
      field("fileName", &R::file_name),
      field("sizeBytes", &R::size_bytes),
      field("lastCheckpointMs", &R::last_checkpoint_ms),
      field("manifestIdShort", &R::manifest_id_short),
      field("baseManifestIdShort", &R::base_manifest_id_short),
      field("chainLength", &R::chain_length),
      field("chainMaxDepth", &R::chain_max_depth),
      field("manifestIdTrailShort", &R::manifest_id_trail_short),
      field("slotKind", &R::slot_kind),
      field("slotVolumePath", &R::slot_volume_path),
      field("effectiveCutoffBytes", &R::effective_cutoff_bytes),
      field("fallbackCutoffBytes", &R::fallback_cutoff_bytes),
      field("apfsCutoffBytes", &R::apfs_cutoff_bytes),
  };
};

}  // namespace kelvo::kit
