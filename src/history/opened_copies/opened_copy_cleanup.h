// Removing the stale copies of stored versions written for opening: the temporary
// copies ("KELVON_..." in the program's private temporary folder) and the isolated
// siblings ("<stem>_kelvo_new[_<digits>]" beside the live file).
//
// Best effort throughout: a folder that cannot be listed removes nothing, entries that
// cannot be read are passed over, failed removals are ignored and not counted. Only
// regular files are removed; a link is never followed nor removed. Kept paths are
// compared by their file-name key (normalize_file_key). A copy the record of opened
// copies (opened_copies.h) shows changed since it was written may hold the user's
// edits and is never removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "history/opened_copies/opened_copies.h"

namespace kelvo::history {

// The age after which the start-up clean-up removes a temporary copy.
inline constexpr std::chrono::seconds kOpenedCopyMaxAge{86400};

// Removes the temporary copies directly in `folder`: regular files whose name is valid
// UTF-8 and begins with "KELVON_", except those whose path has the key of a kept path
// and those `judge` finds changed; with a non-zero `max_age`, also except those whose
// last write lies less than `max_age` before `now` (or after it). The number removed.
size_t open_version_copy_cleanup(const std::filesystem::path& folder, const std::vector<std::string>& kept_paths,
                                 std::chrono::seconds max_age, std::chrono::system_clock::time_point now,
                                 const OpenedCopyJudge& judge);

// Removes, whatever their age, the isolated siblings of `file_name` directly in
// `folder` (is_save_temp_sibling_of: the same extension ignoring ASCII case, the stem
// followed by "_kelvo_new" or "_kelvo_new_<digits>") that `judge` finds unchanged
// since they were written, except those whose path has the key of a kept path. A
// sibling the record does not know is kept. The number removed.
size_t remove_stale_kelvo_new_siblings(const std::filesystem::path& folder, std::string_view file_name,
                                       const std::vector<std::string>& kept_paths, const OpenedCopyJudge& judge);

// Before a temporary copy is written: removes, whatever their age, the temporary
// copies in the private temporary folder (unless a link stands in its place) except
// those of `kept_paths`, the open context's copy (its trimmed openedPath, when the
// context loads and it is not blank) and those the record shows changed. The number
// removed.
size_t open_version_copy_cleanup_for_open(const AppState& state, std::vector<std::string> kept_paths);

// The start-up clean-up, run once per start on a worker of its own: with the open
// context's trimmed openedPath as the one kept path (none without a context or with a
// blank path), removes the temporary copies older than kOpenedCopyMaxAge (the wall
// time of state.services->clock) from the private temporary folder (unless a link
// stands in its place), then, when the
// context still loads with a non-blank openedPath whose folder exists, the stale
// isolated siblings of the context's fileName in that folder; last, the record of
// opened copies forgets the copies that are gone. Reports nothing, never fails.
void open_version_cleanup_thread(const AppState& state);

}  // namespace kelvo::history
