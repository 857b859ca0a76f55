// Where the version history lives for a data root.
//
// The history location settings (history/location/) decide whether the history has
// been relocated (a custom folder, or the cloud-history drive's folder); the folder
// they take into use is the one process-wide value kept here, read under a read lock
// by every path that begins with "History/".
#pragma once

#include <filesystem>
#include <optional>

namespace kelvo {

// The history root of `data_root`: the relocated folder when one is in use, else the
// folder "History" under the data root. Never fails; any thread.
std::filesystem::path history_root(const std::filesystem::path& data_root);

// The folder "History" under the data root: the history root when none is relocated.
std::filesystem::path default_history_root(const std::filesystem::path& data_root);

// True while a relocated history root is in use.
bool history_root_relocated();

// Takes `folder` into use as the relocated history root from now on; none restores
// the default. Only the history location settings call it.
void set_relocated_history_root(std::optional<std::filesystem::path> folder);

}  // namespace kelvo
