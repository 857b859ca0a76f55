/*
 * Decides whether a file's content is stored as a delta. A drive's override is first merged into
 * the preferences; the resulting policy then passes through the switch, size and extension checks,
 * and the decision can be turned into a name for recording. The functions share no state, so the
 * caller must pass the merged policy itself for an override to count.
 */
#include "settings/sections/delta_policy.h"

#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo {
namespace {

std::string_view last_component(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The entry as delta_extension_allowed compares it: trimmed, without leading dots,
// lower-cased (no length cut).
std::string comparable_entry(std::string_view entry) {
  std::string_view text = trim_unicode_whitespace(entry);
  while (text.starts_with('.')) text.remove_prefix(1);
  return to_unicode_lower(text);
}

}  // namespace

DeltaPreferences effective_delta_policy(const DeltaPreferences& prefs, const std::optional<DeltaDriveOverride>& override_) {
  DeltaPreferences out = prefs;
  if (!override_) return out;
  // A copy, because normalizing changes it in place and the allow-list is moved out of it below.
  DeltaDriveOverride o = *override_;
  normalize_delta_override(o);
  if (o.remote_upload_enabled) out.remote_upload_enabled = *o.remote_upload_enabled;
  if (o.local_history_enabled) out.local_history_enabled = *o.local_history_enabled;
  if (o.min_file_bytes) out.min_file_bytes = *o.min_file_bytes;
  // A set but empty list also replaces the preference's, which lifts the restriction for this
  // drive.
  if (o.extension_allowlist) out.extension_allowlist = std::move(*o.extension_allowlist);
  if (o.full_snapshot_every_n_versions) out.full_snapshot_every_n_versions = *o.full_snapshot_every_n_versions;
  if (o.chunking_mode) out.chunking_mode = parse_chunking_mode(*o.chunking_mode);
  return out;
}

bool delta_extension_allowed(const std::vector<std::string>& allowlist, std::string_view path) {
  if (allowlist.empty()) return true;
  const std::string_view name = last_component(path);
  const size_t dot = name.rfind('.');
  // ".psd" has its only dot at 0 and is refused, while ".a.psd" goes on with "psd".
  if (dot == std::string_view::npos || dot == 0) return false;  // no "." or only a leading one
  const std::string_view raw = name.substr(dot + 1);
  if (raw.empty() || !is_valid_utf8(raw)) return false;
  const std::string ext = to_unicode_lower(raw);
  for (const std::string& entry : allowlist) {
    // Entries are normalized at each comparison since the preferences' list is kept as stored: "
    // .PSD" matches "x.psd".
    const std::string wanted = comparable_entry(entry);
    // An entry such as "." is reduced to nothing and is skipped.
    if (!wanted.empty() && wanted == ext) return true;
  }
  return false;
}

DeltaDecision decide_delta_storage(const DeltaPreferences& policy, DeltaRoad road, uint64_t content_bytes,
                                   std::string_view path) {
  const bool enabled = road == DeltaRoad::local_history ? policy.local_history_enabled : policy.remote_upload_enabled;
  if (!enabled) return DeltaDecision::road_disabled;
  // With the default 10485760, a content of 10485759 bytes stops here and one of 10485760 goes on.
  if (content_bytes < policy.min_file_bytes) return DeltaDecision::below_min_size;
  if (!delta_extension_allowed(policy.extension_allowlist, path)) return DeltaDecision::extension_not_allowed;
  return DeltaDecision::store_delta;
}

std::string_view delta_decision_name(DeltaDecision decision) {
  switch (decision) {
    case DeltaDecision::store_delta: return "store_delta";
    case DeltaDecision::road_disabled: return "road_disabled";
    case DeltaDecision::below_min_size: return "below_min_size";
    case DeltaDecision::extension_not_allowed: return "extension_not_allowed";
  }
  return "store_delta";
}

}  // namespace kelvo
