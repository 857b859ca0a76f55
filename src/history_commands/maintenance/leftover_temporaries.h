// Removing the temporary files a killed restore or open left in the user's drive
// folders (history/documents/drive_folder_temp_names.h: "<stem>.restore-tmp.<pid>.<ms>",
// ".kelvo-open-<pid>-<n>.part" and the content rebuilt into either), once at start-up.
//
// Only an entry whose name is exactly of those forms and that is a regular file (never
// a link, a folder or anything else) is removed, and only when none of the pids its
// name carries is a running process of this program (os/process/program_processes.h:
// this process's own restores in progress stay). Folders are walked through their
// descriptors, never through a link (the drive folder itself is opened as the drive
// names it), hidden ones too (an open's staging file is hidden), at most
// kLeftoverWalkDepth levels below the drive folder; a folder that cannot be opened or
// read is passed over. Each removal is one line on standard error. Takes no lock: the
// names are this program's own, and a writer that still runs is never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/app_state.h"

namespace kelvo::history_commands {

// Folders this deep below a drive folder are still read.
inline constexpr uint32_t kLeftoverWalkDepth = 64;

// Whether the writer with this pid is still at work (pid_is_running_program by default).
using WriterRunning = std::function<bool(int pid)>;

// Removes the leftover temporaries below `folder`; the paths removed, in walk order.
std::vector<std::filesystem::path> remove_leftover_temporaries_in(const std::filesystem::path& folder,
                                                                  const WriterRunning& running);

// The local folders the program writes restored and opened files into: of every
// registered drive its localMountPath and systemMountPath (trimmed, absolute) and its
// portable workspace's root, each once. None when the registry cannot be read.
std::vector<std::filesystem::path> leftover_temporary_folders(const AppState& state);

// The start-up clean-up: remove_leftover_temporaries_in over leftover_temporary_folders,
// with pid_is_running_program. The number of files removed. Never fails.
size_t remove_leftover_drive_temporaries(const AppState& state);

}  // namespace kelvo::history_commands
