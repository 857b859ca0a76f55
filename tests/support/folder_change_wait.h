// Waiting for what a program writes into a folder: the condition is looked at again
// each time the folder reports a change (inotify), never on a clock's tick.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace kelvo::testing {

// Waits until `done()` holds, asking it once at the start and again after each file
// created, written, moved in or removed in `folder` (made first when missing). False
// when `limit` passes first.
bool wait_for_folder_change(const std::filesystem::path& folder, const std::function<bool()>& done,
                            std::chrono::milliseconds limit);

}  // namespace kelvo::testing
