// Where the copies of stored versions written for opening go, and what they are
// called: the temporary copy of a file without a live folder
// ("KELVON_<stem>_<label>[.<ext>]" in the program's private temporary folder), and the
// isolated sibling beside a live file ("<stem>_kelvo_new[_<n>][.<ext>]").
//
// A name's stem and extension come from its last component ("/" or "\" separate
// folders), split at the last "."; a name without a "." or whose only "." is its first
// character has no extension; an empty stem, "." and "..", or a name that is not valid
// UTF-8, take the stem "preview".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::history {

// The longest copy label.
inline constexpr size_t kCopyLabelMaxChars = 80;
// The highest counter an isolated sibling's name is tried with.
inline constexpr int kKelvoNewLastCounter = 9999;

// `label` with only ASCII letters, digits, "_" and "-" kept, in order, cut to
// kCopyLabelMaxChars; "work" when nothing remains. Idempotent.
std::string sanitize_copy_label(std::string_view label);

// The label that names a file's temporary copy, sanitised: the trimmed stable file id
// when given and not blank; else, when the trimmed drive id and the file name's key
// (normalize_file_key) are both non-empty, the SipHash-1-3 (zero key) of the drive id,
// 0xFF, the key, 0xFF in lower-case hex without leading zeros; else the version id.
// The same file therefore always gets the same copy.
std::string temp_copy_label(const std::optional<std::string>& stable_file_id, std::string_view drive_id,
                            std::string_view file_name, std::string_view version_id);

// "KELVON_" + stem + "_" + sanitize_copy_label(label) (+ "." + extension) in `folder`.
std::filesystem::path temp_copy_path(const std::filesystem::path& folder, std::string_view file_name,
                                     std::string_view label);

// The isolated sibling name with counter `n` for `file_name`: n 1 gives
// "<stem>_kelvo_new[.<ext>]", any other n "<stem>_kelvo_new_<n>[.<ext>]".
std::string kelvo_new_name(std::string_view file_name, uint64_t n);

// An isolated sibling of `file_name` created in `folder`, empty, under the first free
// name: counter 1, then 2 to kKelvoNewLastCounter, then one try with the low 32 bits of
// `now_ms` (1 for 0). Each name is claimed by an exclusive, no-follow creation (0644),
// so an existing file, folder or link is never replaced, and two callers never share
// a name. Errors: "kelvo_new_names_exhausted" when every name is taken, else the I/O
// code of the failed creation.
Result<std::filesystem::path> create_kelvo_new_sibling(const std::filesystem::path& folder,
                                                       std::string_view file_name, uint64_t now_ms);

// True when `error` contains one of the codes that say a version's bytes are not on
// this machine and cannot be fetched from the cloud history: "snapshot_not_available",
// "snapshot_file_missing", "spillover_copy_missing", "empty_snapshot_rel", "cloud_history_disabled",
// "missing_cloud_history_token", "missing_cloud_history_access_token".
bool is_cloud_unavailable_error(std::string_view error);

}  // namespace kelvo::history
