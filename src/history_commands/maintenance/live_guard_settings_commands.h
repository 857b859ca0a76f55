// The Settings page's commands for Live Guard (whose checkpoints are switched off: its
// settings are still stored and read back) and for the capture of Adobe AutoRecover
// files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

struct LiveGuardBackgroundTiming {
  uint32_t tick_ms = 0;
  uint32_t tick_stable_ms = 0;
};

struct AdobeAutorecoverStatus {
  bool enabled = false;
  std::vector<std::string> discovered_roots;
  uint32_t custom_bookmark_count = 0;
};

struct HostBridgeStatus {
  bool enabled = false;
  bool live_guard_runtime_enabled = false;
  std::string reason = "live_guard_disabled";
};

inline constexpr uint64_t kLiveGuardMinCheckpointBytes = 1048576;       // 1 MiB
inline constexpr uint64_t kLiveGuardMaxCheckpointBytes = 17179869184ull;  // 16 GiB

// The background timing a stored comfort preset stands for (ASCII capitals made
// small, not trimmed): "protect"/"protection" 8000 and 20000 ms, "largefile"/
// "large_file" 20000 and 60000 ms, anything else 12000 and 30000 ms.
LiveGuardBackgroundTiming live_guard_timing_for_preset(std::string_view preset);

// The stored preset a sent one means (trimmed, ASCII capitals made small): empty or
// "balanced" "balanced", "protect"/"protection" "protection", "largefile"/"large_file"
// "large_file"; anything else "invalid_input".
Result<std::string> live_guard_preset_parse(std::string_view preset);

// Stores the trimmed `path` as the staging root (absent or blank clears it). A root
// must be absolute, without ".." ("invalid_input"). Inside the data root its folder is
// created with its parents first (that failure's code); elsewhere it must already be
// a folder: "path_not_found" when nothing is there, "invalid_path" for a link or a
// file; nothing is created outside the data root. Under the I/O lock; nothing is
// written on a failure.
Status set_live_guard_staging_root(AppState& state, std::optional<std::string> path);

// Stores live_guard_preset_parse(preset) as the comfort preset, under the I/O lock.
Status set_live_guard_comfort_preset(AppState& state, std::string preset);

// Stores the largest checkpoint: absent or 0 clears the limit, any other value is
// clamped to 1 MiB..16 GiB. Under the I/O lock.
Status set_live_guard_max_checkpoint_bytes(AppState& state, std::optional<uint64_t> max_bytes);

// The stored preset's timing (no lock; never fails).
LiveGuardBackgroundTiming get_live_guard_background_timing(AppState& state);

// Stores whether AutoRecover files are captured, under the I/O lock; switched on, it
// wakes the AutoRecover watcher where one runs (watch/autorecover_watcher.h), so
// that it looks at the folders at once.
Status set_adobe_autorecover_enabled(AppState& state, bool enabled);

// Whether the capture is on, the folders the AutoRecover watcher watches
// (watch/autorecover_folders.h, with this process's environment: HOME, else the data
// root) and the number of bookmarks. No lock; never fails.
AdobeAutorecoverStatus get_adobe_autorecover_status(AppState& state);

// Always {"enabled":false,"liveGuardRuntimeEnabled":false,"reason":"live_guard_disabled"}.
HostBridgeStatus get_host_bridge_status();

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::LiveGuardBackgroundTiming> {
  using R = history_commands::LiveGuardBackgroundTiming;
  static constexpr std::string_view name = "LiveGuardBackgroundTiming";
  static constexpr auto fields = std::tuple{
      field("tickMs", &R::tick_ms),
      field("tickStableMs", &R::tick_stable_ms),
  };
};

template <>
struct RecordSpec<history_commands::AdobeAutorecoverStatus> {
  using R = history_commands::AdobeAutorecoverStatus;
  static constexpr std::string_view name = "AdobeAutorecoverStatus";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("discoveredRoots", &R::discovered_roots),
      field("customBookmarkCount", &R::custom_bookmark_count),
  };
};

template <>
struct RecordSpec<history_commands::HostBridgeStatus> {
  using R = history_commands::HostBridgeStatus;
  static constexpr std::string_view name = "HostBridgeStatus";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("liveGuardRuntimeEnabled", &R::live_guard_runtime_enabled),
      field("reason", &R::reason),
  };
};

}  // namespace kelvo::kit
