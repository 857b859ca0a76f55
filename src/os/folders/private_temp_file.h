// A file of passing bytes kept in the private per-user temporary folder
// (os/folders/private_temp_dir.h): a WebDAV item downloaded to be captured, the file a
// delta pointer stands for, a cloud version fetched to be read. Created under a fresh
// name with an exclusive open (no link is followed), mode 0600, open for reading and
// writing, and removed when its owner goes.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace kelvo::desktop {

class PrivateTempFile {
 public:
  // Creates "<prefix>-XXXXXX" (six random characters) in the private temporary folder,
  // made first. Errors: the folder's, or the system's error of the creation.
  static IoResult<PrivateTempFile> create(std::string_view prefix);

  PrivateTempFile(PrivateTempFile&& other) noexcept = default;
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  PrivateTempFile(const PrivateTempFile&) = delete;
  ~PrivateTempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateTempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace kelvo::desktop
