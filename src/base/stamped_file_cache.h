// The last value parsed from one file, kept with the file's stamp and handed back while
// the file still has that stamp: for the small state files read on every capture (the
// preferences, the drive registry, the open-version context). The program replaces them
// whole (a rename, so a new stamp); a write in place by anyone changes the change time.
// A stamp whose change time is younger than kStampTrustedAfter is never kept: a rewrite
// in place within one tick of the file system's clock could keep the size and times. A
// missing file has the empty stamp (FileStamp{}), so what its absence parses to is kept
// too, unless the caller sends a missing file to its loader. Thread-safe; the mutex is
// a leaf.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "base/file_stamp.h"

namespace kelvo {

inline constexpr std::chrono::seconds kStampTrustedAfter{2};

template <class T>
class StampedFileCache {
 public:
  // `trusted_after`: how old a stamp's change time must be to be kept.
  explicit StampedFileCache(std::chrono::nanoseconds trusted_after = kStampTrustedAfter)
      : trusted_ns_(trusted_after.count()) {}

  // The kept value when `path` is the file it was parsed from and still has its stamp.
  std::optional<T> get(const std::filesystem::path& path) const { return get(path, stamp_of(path)); }

  // The same for a stamp the caller has just taken (stamp_of): one look at the file
  // serves the lookup and, on a miss, the load that follows.
  std::optional<T> get(const std::filesystem::path& path, const FileStamp& now) const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!kept_ || path_ != path || stamp_ != now) return std::nullopt;
    return *kept_;
  }

  // The stamp `get` compares: the file's, the empty stamp when nothing is there.
  static FileStamp stamp_of(const std::filesystem::path& path) { return file_stamp_at(path).value_or(FileStamp{}); }

  // Keeps `value`, parsed from `path` while it had `stamp` (stamp_of, taken before the
  // read and found again after it), unless the stamp is too young to trust; an older kept
  // value goes either way.
  void put(const std::filesystem::path& path, const FileStamp& stamp, T value) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::lock_guard<std::mutex> hold(mutex_);
    kept_.reset();
    if (now_ns - stamp.ctime_ns < trusted_ns_) return;
    path_ = path;
    stamp_ = stamp;
    kept_ = std::move(value);
  }

 private:
  const int64_t trusted_ns_;
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  FileStamp stamp_;
  std::optional<T> kept_;
};

}  // namespace kelvo
