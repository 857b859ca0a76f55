// The delta policy: whether a file's content may be stored as chunks and a manifest
// instead of a whole copy, merged from the preferences' section (DeltaPreferences)
// and a drive's override (DeltaDriveOverride, delta_store.h). Pure functions of their
// arguments; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/sections/delta_store.h"

namespace kelvo {

// The policy for one drive. Without an override, a copy of `prefs` as stored. With
// one, each member on its own: a set member of the override wins, after the stored
// rules are applied again (the registry may be edited by hand): minFileBytes clamped to
// 1 MiB..1 GiB, the allow-list in its normal form (a set empty list allows every file),
// the interval capped at 64, the chunking mode through parse_chunking_mode; an unset
// member is the preference's, unchanged.
DeltaPreferences effective_delta_policy(const DeltaPreferences& prefs, const std::optional<DeltaDriveOverride>& override_);

// True when the file at `path` may be stored as a delta under `allowlist`: an empty
// list allows every file; otherwise the extension of the last path component ("/" and
// "\" separate) -- the text after its last ".", lower-cased, not trimmed -- must equal
// an entry trimmed, without leading dots and lower-cased. A name without "." or whose
// only "." starts it has no extension; a name ending in "." or an extension that is
// not valid UTF-8 matches nothing. Only the last extension counts ("x.tar.gz" is "gz").
bool delta_extension_allowed(const std::vector<std::string>& allowlist, std::string_view path);

// The two roads on which content may be stored as a delta.
enum class DeltaRoad { local_history, webdav_upload };

// The decision for one content: stored as a delta, or why not.
enum class DeltaDecision { store_delta, road_disabled, below_min_size, extension_not_allowed };

// The decision of the effective policy `policy` for content of `content_bytes` bytes
// of the file `path` on `road`: road_disabled when the road's switch is off
// (localHistoryEnabled, remoteUploadEnabled), below_min_size when the content is
// shorter than minFileBytes (a length equal to it qualifies), extension_not_allowed
// when delta_extension_allowed refuses the path; in that order.
DeltaDecision decide_delta_storage(const DeltaPreferences& policy, DeltaRoad road, uint64_t content_bytes,
                                   std::string_view path);

// "store_delta", "road_disabled", "below_min_size", "extension_not_allowed": the
// decision as it is recorded.
std::string_view delta_decision_name(DeltaDecision decision);

}  // namespace kelvo
