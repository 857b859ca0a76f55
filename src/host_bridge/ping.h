// The ping route's answer: the bridge's protocol version and what it offers.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace kelvo {

// The largest file Live Guard would stop at for a work-folder mismatch (100 MiB).
inline constexpr uint64_t kLiveGuardWorkFolderMismatchStopBytes = 104'857'600;

// The success envelope of GET ".../ping": protocol 1, Live Guard off, the auto-exempt
// size of this moment's environment, the preferences' AutoRecover capture (read
// anew, defaults on any problem) and the capabilities object.
nlohmann::json ping_reply(const std::filesystem::path& data_root);

}  // namespace kelvo
