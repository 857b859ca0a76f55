// The ping route's answer: the bridge's protocol version and what it offers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/stamped_file_cache.h"

namespace kelvo {

// The largest file Live Guard would stop at for a work-folder mismatch (100 MiB).
inline constexpr uint64_t kLiveGuardWorkFolderMismatchStopBytes = 104'857'600;

// The success envelope of GET ".../ping" as compact JSON, its keys in byte order:
// protocol 1, Live Guard off, the auto-exempt size in both of its keys, the
// preferences' AutoRecover capture and the capabilities object.
std::string ping_reply_text(bool adobe_autorecover_enabled, uint64_t auto_exempt_bytes);

// The ping of one data root. The AutoRecover preference is read through the
// preferences loader and kept while the preferences file keeps its stamp (inode,
// size, times; base/stamped_file_cache.h); the auto-exempt size is read from the
// environment at each call. Thread-safe.
class PingAnswer {
 public:
  explicit PingAnswer(std::filesystem::path data_root);
  std::string body() const;

 private:
  std::filesystem::path data_root_;
  std::filesystem::path preferences_file_;
  mutable StampedFileCache<bool> autorecover_;
};

}  // namespace kelvo
