// Names of the chunking modes of the delta store, and the normal form of the list of
// file extensions the delta store takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// "auto" when the trimmed text is "auto" in any case; "fastcdc_v1" when it is
// "cdc", "fastcdc", "fastcdc_v1" or "fastcdc_v2" (ASCII case ignored); "fixed_4m"
// otherwise. The setting names a way of cutting, not a generation of the cut:
// "fastcdc_v1" (the form earlier builds stored, kept so that their preferences and
// the interface's choice read the same) is "follow the content", which stores new
// versions by the current generation (history/chunks/chunking_choice.h).
std::string parse_chunking_mode(std::string_view text);

inline constexpr size_t kExtensionAllowlistMaxEntries = 64;
inline constexpr size_t kExtensionAllowlistMaxEntryBytes = 32;

// The allow-list in its normal form. Each entry is trimmed, loses its leading dots,
// is lower-cased (full Unicode lower-casing) and cut to at most 32 bytes on a character boundary (then trimmed
// again, so no entry ends in white space); entries left empty and repeats of an
// entry already taken are dropped; taking stops at 64 entries; the result is sorted
// in ascending byte order. An empty result means every extension is allowed.
std::vector<std::string> normalize_extension_allowlist(const std::vector<std::string>& entries);

}  // namespace kelvo
