// Moving the history to another folder, first step: whether the target may take the
// history, and the list of what is to be copied.
//
// The target must be an absolute folder that is neither the current history root nor
// inside it nor around it, compared on canonical paths (links resolved as far as the
// folders exist), so that no file is ever both source and destination, no tree is
// copied into itself, and removing the previous tree never touches the new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/result.h"

namespace kelvo::history {

// How folder `b` lies to folder `a`, by whole components, both as written (normalised)
// and on canonical paths: Same when either form is one folder, else the relation the
// written form shows, else the canonical one.
enum class FolderRelation { same, inside, contains, distinct };
FolderRelation folder_relation(const std::filesystem::path& a, const std::filesystem::path& b);

// A target folder as the pages send it: trimmed of Unicode white space, not empty, at
// most 262144 bytes, no NUL or other control character, absolute, without a "." or
// ".." component; otherwise "invalid_path".
struct HistoryFolderTargetRule {
  static Result<std::string> check(std::string_view text);
};

// Whether the history may move from `current_root` to `target`: "history_folder_same"
// when both are one folder, "history_folder_nested" when either lies inside the other.
Status check_history_folder_target(const std::filesystem::path& current_root, const std::filesystem::path& target);

// One entry to copy: a regular file, or a symbolic link (copied as a link, never
// followed).
struct HistoryCopyItem {
  std::filesystem::path source;
  std::filesystem::path destination;
  bool is_link = false;
};

struct HistoryCopyPlan {
  std::vector<HistoryCopyItem> items;              // in the order the walk met them
  std::vector<std::filesystem::path> source_folders;  // every folder walked, parents first
};

// Walks `source` (a missing source, or one that is not a folder, adds nothing; a link
// naming the source folder itself is followed) and
// appends what it holds to `plan`, creating each destination folder before listing
// its source folder. A listing is tried four times, 300, 600 and 900 ms apart on
// `clock`. Links to folders are not walked into (they are planned as links); FIFOs,
// sockets and devices are left out (one line on standard error), so they are neither
// copied nor removed. The first failure ends the walk: the folder's error, or
// "read_dir_failed_no_error".
IoStatus plan_history_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const Clock& clock, HistoryCopyPlan& plan);

}  // namespace kelvo::history
