/*
 * Reserves a uniquely named file by creating it, hands its path to a move-only owner, and deletes
 * it with any added paths when that owner is destroyed.
 */
#include "history_commands/restore/private_temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/io_error.h"
#include "os/folders/private_temp_dir.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;

Result<PrivateTempFile> PrivateTempFile::create(std::string_view prefix, uint64_t ms) {
  auto folder = desktop::ensure_private_temp_dir();
  if (!folder.ok()) return std::move(folder).take_failure();
  const std::string base = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(ms);
  // Prefix "x", pid 7 and ms 5 give "x-7-5.bin", then "x-7-5-2.bin", up to "x-7-5-100.bin".
  for (int n = 1; n <= 100; ++n) {
    const fs::path candidate = *folder / (base + (n == 1 ? "" : "-" + std::to_string(n)) + ".bin");
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return PrivateTempFile(candidate);
    }
    // Only a taken name is worth another try; other errors end the search.
    if (errno != EEXIST) return failure(io_error_code(IoError::from_errno(errno)));
  }
  return failure(io_error_code(IoError::from_errno(EEXIST)));
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& other) noexcept
    : path_(std::move(other.path_)), extra_(std::move(other.extra_)) {
  // A moved-from path has no guaranteed value; cleared, it keeps the old owner from deleting the
  // file.
  other.path_.clear();
  other.extra_.clear();
}

// Removal errors are dropped, since a destructor cannot report them.
PrivateTempFile::~PrivateTempFile() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove(path_, ignored);
  for (const auto& p : extra_) fs::remove(p, ignored);
}

}  // namespace kelvo::history_commands
