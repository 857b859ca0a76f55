// A file the watchers keep passing bytes in (a WebDAV item downloaded to be captured,
// the file a delta pointer stands for): created in the private per-user temporary
// folder (os/folders/private_temp_dir.h) under a fresh name with an exclusive open
// (no link is followed), open for reading and writing, and removed when its owner goes.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace kelvo::watch {

class WatcherTempFile {
 public:
  // Creates "<prefix>-XXXXXX" (six random characters) in the private temporary folder,
  // made first. Errors: the folder's, or the system's error of the creation.
  static IoResult<WatcherTempFile> create(std::string_view prefix);

  WatcherTempFile(WatcherTempFile&& other) noexcept = default;
  WatcherTempFile& operator=(WatcherTempFile&&) = delete;
  WatcherTempFile(const WatcherTempFile&) = delete;
  ~WatcherTempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  WatcherTempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace kelvo::watch
