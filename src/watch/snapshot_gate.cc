/*
 * Decides by a chain of early returns whether a changed file gets a version. snapshot_gate loads
 * the preferences and hands them to snapshot_gate_decide, which asks snapshot_gate_policy for
 * limits only once the large-change test has not settled the matter. The order matters: a large
 * change passes even inside the minimum interval, and the duplicate test is reached only after
 * that interval is over.
 */
#include "watch/snapshot_gate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "settings/app_preferences.h"

namespace kelvo::watch {
namespace {

constexpr uint32_t kWebdavMinIntervalFloorMs = 15'000;

SnapshotGatePolicy preset_values(std::string_view preset_text) {
  const std::string preset = ascii_lower(trim_unicode_whitespace(preset_text));
  if (preset == "aggressive_skip") return {20'000, 8, 10'000};
  if (preset == "conservative") return {5'000, 2, 3'000};
  return {2'000, 5, 5'000};
}

// Needs a non-zero previous size, since it divides by it. From 1000 bytes, 500 or less is large,
// and so is 1800 or more; 501 to 1799 is not.
bool is_large_change(uint64_t previous, uint64_t next) {
  if (next == 0) return true;
  const double prev = static_cast<double>(previous);
  const double now = static_cast<double>(next);
  if (0.5 * prev >= now) return true;
  return std::min(std::fabs(now - prev) / prev, 1.0) >= 0.8;
}

// Also needs a non-zero previous size. The 128-bit product keeps diff * 100 from overflowing, and
// the division rounds down: 1000 to 1049 gives 4, 1050 gives 5.
uint64_t whole_percent_change(uint64_t previous, uint64_t next) {
  const unsigned __int128 diff = next > previous ? next - previous : previous - next;
  return static_cast<uint64_t>(std::min<unsigned __int128>(diff * 100 / previous, UINT64_MAX));
}

}  // namespace

std::string_view snapshot_gate_reason_text(SnapshotGateVerdict verdict) {
  switch (verdict) {
    case SnapshotGateVerdict::pass: return "pass";
    case SnapshotGateVerdict::min_interval: return "gate_min_interval";
    case SnapshotGateVerdict::size_change_below_threshold: return "gate_size_change_below_threshold";
    case SnapshotGateVerdict::duplicate_fingerprint: return "gate_duplicate_fingerprint";
  }
  return "pass";
}

SnapshotGatePolicy snapshot_gate_policy(const AdaptiveSnapshotPreferences& prefs, bool for_webdav) {
  const SnapshotGatePolicy preset = preset_values(prefs.preset);
  SnapshotGatePolicy policy;
  if (for_webdav) {
    // The floor applies to presets only: 2000 becomes 15000 and 20000 stays, but an explicit 1000
    // is kept.
    policy.min_interval_ms = prefs.min_interval_ms_webdav != 0
                                 ? prefs.min_interval_ms_webdav
                                 : std::max(preset.min_interval_ms, kWebdavMinIntervalFloorMs);
  } else {
    policy.min_interval_ms = prefs.min_interval_ms_local != 0 ? prefs.min_interval_ms_local : preset.min_interval_ms;
  }
  policy.min_size_change_percent = prefs.min_size_change_percent != 0
                                       ? std::min<uint32_t>(prefs.min_size_change_percent, 100)
                                       : preset.min_size_change_percent;
  policy.duplicate_window_ms =
      prefs.duplicate_fingerprint_window_ms != 0 ? prefs.duplicate_fingerprint_window_ms : preset.duplicate_window_ms;
  return policy;
}

SnapshotGateVerdict snapshot_gate_decide(const AdaptiveSnapshotPreferences& prefs, const SnapshotGateInput& in) {
  if (!prefs.enabled) return SnapshotGateVerdict::pass;
  const bool has_previous_size = in.previous_size_bytes.has_value() && *in.previous_size_bytes != 0;
  if (has_previous_size && is_large_change(*in.previous_size_bytes, in.new_size_bytes)) {
    return SnapshotGateVerdict::pass;
  }

  const SnapshotGatePolicy policy = snapshot_gate_policy(prefs, in.for_webdav);
  if (in.last_version_ms) {
    // A version stamped later than now counts as 0 ms old instead of wrapping round, so the
    // interval refuses it.
    const uint64_t elapsed = in.now_ms > *in.last_version_ms ? in.now_ms - *in.last_version_ms : 0;
    if (elapsed < policy.min_interval_ms) return SnapshotGateVerdict::min_interval;
    // Matters only where the window is longer than the interval: with 2000 and 5000, for an
    // elapsed time of 2000 to 4999 ms.
    if (in.memory.present && in.fingerprint && elapsed < policy.duplicate_window_ms &&
        in.new_size_bytes == in.memory.size_bytes && *in.fingerprint == in.memory.fingerprint) {
      return SnapshotGateVerdict::duplicate_fingerprint;
    }
  }
  // A local file with a fingerprint skips the size rule, so an edit that keeps the size can still
  // pass.
  if (!in.known_changed && (in.for_webdav || !in.fingerprint) && has_previous_size &&
      policy.min_size_change_percent < 100 &&
      whole_percent_change(*in.previous_size_bytes, in.new_size_bytes) < policy.min_size_change_percent) {
    return SnapshotGateVerdict::size_change_below_threshold;
  }
  return SnapshotGateVerdict::pass;
}

SnapshotGateVerdict snapshot_gate(const std::filesystem::path& data_root, const SnapshotGateInput& in) {
  return snapshot_gate_decide(app_preferences_load(data_root).adaptive_snapshot, in);
}

}  // namespace kelvo::watch
