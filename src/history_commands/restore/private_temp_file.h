// A file the history commands keep their passing bytes in (restore downloads and
// uploads, injected content): created in the private per-user temporary folder with an
// exclusive, no-follow open, and removed when its owner goes, on every path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::history_commands {

class PrivateTempFile {
 public:
  // Creates the empty file "<prefix>-<pid>-<ms>.bin" (a counter "-<n>" before ".bin"
  // when that name is taken) in the private temporary folder, made first. Errors: the
  // folder's codes, the I/O code of the failed creation.
  static Result<PrivateTempFile> create(std::string_view prefix, uint64_t ms);

  PrivateTempFile(PrivateTempFile&& other) noexcept;
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  PrivateTempFile(const PrivateTempFile&) = delete;
  ~PrivateTempFile();

  const std::filesystem::path& path() const { return path_; }
  // Also removes `other` (a file a step writes beside this one) at the end.
  void also_remove(std::filesystem::path other) { extra_.push_back(std::move(other)); }

 private:
  explicit PrivateTempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::vector<std::filesystem::path> extra_;
};

}  // namespace kelvo::history_commands
