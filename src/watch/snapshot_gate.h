// The snapshot gate: whether a settled change of a file becomes a new version now,
// by the adaptive snapshot preferences (AdaptiveSnapshotPreferences in
// settings/sections/capture.h): a minimum interval between versions, a minimum
// relative size change and duplicate suppression, with preset values that explicit
// settings override. Large changes always pass. Keeps no state: the caller passes what
// it knows of the file's newest version and its own last capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "settings/sections/capture.h"

namespace kelvo::watch {

// What a watcher last captured of one file.
struct SnapshotGateMemory {
  bool present = false;
  uint64_t fingerprint = 0;
  uint64_t size_bytes = 0;
};

enum class SnapshotGateVerdict {
  pass,
  min_interval,                 // "gate_min_interval"
  size_change_below_threshold,  // "gate_size_change_below_threshold"
  duplicate_fingerprint,        // "gate_duplicate_fingerprint"
};

// The text of a refusal used in the watchers' log lines; "pass" for pass.
std::string_view snapshot_gate_reason_text(SnapshotGateVerdict verdict);

struct SnapshotGateInput {
  bool for_webdav = false;
  uint64_t now_ms = 0;                          // Unix ms
  std::optional<uint64_t> last_version_ms;      // the largest timestampMs among the file's versions
  std::optional<uint64_t> previous_size_bytes;  // sizeBytes of that newest version
  uint64_t new_size_bytes = 0;                  // the content about to be captured
  std::optional<uint64_t> fingerprint;          // local: the mtime in ms (none when 0); WebDAV: none
  SnapshotGateMemory memory;
  // The caller knows the content changed (a WebDAV file's new ETag): the size rule
  // never refuses it, however little the size moved.
  bool known_changed = false;
};

// The effective values after presets and explicit settings.
struct SnapshotGatePolicy {
  uint32_t min_interval_ms = 0;
  uint32_t min_size_change_percent = 0;  // at most 100; 100 switches the size rule off
  uint32_t duplicate_window_ms = 0;
};

// The preset's values by the preset text trimmed and lower-cased ("aggressive_skip",
// "conservative", anything else balanced), overridden by the non-zero explicit
// settings; WebDAV's interval is at least 15 000 ms unless set explicitly.
SnapshotGatePolicy snapshot_gate_policy(const AdaptiveSnapshotPreferences& prefs, bool for_webdav);

// The gate's decision under `prefs` (pure; the rules in order: policy disabled
// passes; a new size of 0, at most half, or a change of at least 80 % of a non-zero
// previous size passes; the interval; the duplicate within its window; the whole-
// percent size change when no fingerprint is given or for WebDAV, unless the change is
// known).
SnapshotGateVerdict snapshot_gate_decide(const AdaptiveSnapshotPreferences& prefs, const SnapshotGateInput& in);

// snapshot_gate_decide with the preferences read now from `data_root` (the defaults
// when they cannot be read). Never fails.
SnapshotGateVerdict snapshot_gate(const std::filesystem::path& data_root, const SnapshotGateInput& in);

}  // namespace kelvo::watch
