// Preferences section of the delta store (chunked version storage): the policy of
// which files are stored as deltas, and a drive's own override of it. The delta store
// owns these settings; it has no folder of its own yet, so the section lives with the
// preferences file. Stored under "delta" (a drive's override in its drive record).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/utf8.h"
#include "settings/sections/chunking_mode.h"

namespace kelvo {

struct DeltaPreferences {
  bool remote_upload_enabled = false;
  bool local_history_enabled = true;
  uint64_t min_file_bytes = 10485760;
  std::vector<std::string> extension_allowlist;
  uint32_t full_snapshot_every_n_versions = 8;
  std::string chunking_mode = "auto";

  bool operator==(const DeltaPreferences&) const = default;
};

// A drive's own delta settings; an absent field leaves the drive on DeltaPreferences.
struct DeltaDriveOverride {
  std::optional<bool> remote_upload_enabled;
  std::optional<bool> local_history_enabled;
  std::optional<uint64_t> min_file_bytes;
  std::optional<std::vector<std::string>> extension_allowlist;
  std::optional<uint32_t> full_snapshot_every_n_versions;
  std::optional<std::string> chunking_mode;

  bool operator==(const DeltaDriveOverride&) const = default;
};

// The range a minFileBytes is stored in by the setters (and an override's is used in):
// 1 MiB to 1 GiB.
inline constexpr uint64_t kDeltaMinFileBytesLowest = 1048576;
inline constexpr uint64_t kDeltaMinFileBytesHighest = 1073741824;
// The longest full-snapshot interval; 0 stays 0 ("never forced").
inline constexpr uint32_t kDeltaFullSnapshotEveryMax = 64;

// `bytes` clamped to 1 MiB..1 GiB.
inline uint64_t clamp_delta_min_file_bytes(uint64_t bytes) {
  return std::clamp(bytes, kDeltaMinFileBytesLowest, kDeltaMinFileBytesHighest);
}

// `every` lowered to 64 when larger.
inline uint32_t cap_full_snapshot_every(uint32_t every) { return std::min(every, kDeltaFullSnapshotEveryMax); }

// A drive override as it is stored and used: a set minFileBytes clamped, a set
// allow-list in its normal form, a set interval capped; the chunking mode as given.
inline void normalize_delta_override(DeltaDriveOverride& o) {
  if (o.min_file_bytes) o.min_file_bytes = clamp_delta_min_file_bytes(*o.min_file_bytes);
  if (o.extension_allowlist) o.extension_allowlist = normalize_extension_allowlist(*o.extension_allowlist);
  if (o.full_snapshot_every_n_versions) {
    o.full_snapshot_every_n_versions = cap_full_snapshot_every(*o.full_snapshot_every_n_versions);
  }
}

namespace preferences {

// On every load: at most 256 allow-list entries of at most 256 bytes, the
// full-snapshot interval capped at 64, the chunking mode in its normal form. The
// allow-list is not put in its normal form here (and minFileBytes not clamped): the
// policy reads them as stored.
inline void normalize(DeltaPreferences& d) {
  auto& allow = d.extension_allowlist;
  if (allow.size() > 256) allow.resize(256);
  for (auto& e : allow) e = truncate_utf8_to(e, 256);
  d.full_snapshot_every_n_versions = cap_full_snapshot_every(d.full_snapshot_every_n_versions);
  d.chunking_mode = parse_chunking_mode(d.chunking_mode);
}

}  // namespace preferences

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<DeltaPreferences> {
  using R = DeltaPreferences;
  static constexpr std::string_view name = "DeltaPreferences";
  static constexpr auto fields = std::tuple{
      field("remoteUploadEnabled", &R::remote_upload_enabled),
      field("localHistoryEnabled", &R::local_history_enabled),
      field("minFileBytes", &R::min_file_bytes),
      field("extensionAllowlist", &R::extension_allowlist),
      field("fullSnapshotEveryNVersions", &R::full_snapshot_every_n_versions),
      field("chunkingMode", &R::chunking_mode),
  };
};

template <>
struct RecordSpec<DeltaDriveOverride> {
  using R = DeltaDriveOverride;
  static constexpr std::string_view name = "DeltaDriveOverride";
  static constexpr auto fields = std::tuple{
      field("remoteUploadEnabled", &R::remote_upload_enabled),
      field("localHistoryEnabled", &R::local_history_enabled),
      field("minFileBytes", &R::min_file_bytes),
      field("extensionAllowlist", &R::extension_allowlist),
      field("fullSnapshotEveryNVersions", &R::full_snapshot_every_n_versions),
      field("chunkingMode", &R::chunking_mode),
  };
};

}  // namespace kelvo::kit
