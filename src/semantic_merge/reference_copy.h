// The reference copy of a semantic merge: the source version's content written where
// Photoshop can open it beside the target, in the private per-user temporary folder
// (0700), under "KELVON_semantic_merge_<stem>_<ms>.<ext>", created exclusively and
// never through a link. Copies outlive the merge session that names them; those older
// than a day that no live session names are removed at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::semantic_merge {

inline constexpr std::string_view kReferenceCopyPrefix = "KELVON_semantic_merge_";
inline constexpr uint64_t kReferenceCopyMaxAgeMs = 24ull * 60 * 60 * 1000;

// "KELVON_semantic_merge_" + the last component's stem (sanitize_key_component;
// "merge-source" when it has none) + "_" + `ms` + "." + its extension as written ("psd"
// when it has none).
std::string reference_copy_name(std::string_view file_name, uint64_t ms);

// Creates the empty file of that name in `folder` (O_CREAT | O_EXCL | O_NOFOLLOW, mode
// 0600); a taken name gets "-<n>" before its extension (n from 1 to 999). Its path, or
// the I/O code of the failed creation ("already_exists" when every name is taken).
Result<std::filesystem::path> create_reference_copy_file(const std::filesystem::path& folder,
                                                         std::string_view file_name, uint64_t ms);

// Removes from `folder` the regular files (lstat: a link is never followed or removed)
// whose names begin with the prefix and whose modification time is more than a day
// before `now_ms`, except `keep` (the live session's reference copy). How many it
// removed; failures are passed over.
size_t remove_stale_reference_copies(const std::filesystem::path& folder, const std::optional<std::string>& keep,
                                     uint64_t now_ms);

}  // namespace kelvo::semantic_merge
