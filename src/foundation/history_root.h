// Where the version history lives for a data root.
#pragma once

#include <filesystem>
#include <functional>

namespace kelvo {

// Decides the history root for a data root. Must not fail; it is called often and
// from any thread.
using HistoryRootResolver =
    std::function<std::filesystem::path(const std::filesystem::path& data_root)>;

// The history root of `data_root`: the folder "History" under the data root unless
// a resolver has been installed, in which case its answer. Never fails; any thread.
std::filesystem::path history_root(const std::filesystem::path& data_root);

// The folder "History" under the data root: the history root when none is relocated.
std::filesystem::path default_history_root(const std::filesystem::path& data_root);

// Installs the resolver that `history_root` asks from now on; an empty resolver
// restores the default. The history-location settings install theirs at start-up so
// that a relocated history (a custom folder or the cloud-history drive) is followed
// by every path that begins with "History/".
void set_history_root_resolver(HistoryRootResolver resolver);

}  // namespace kelvo
