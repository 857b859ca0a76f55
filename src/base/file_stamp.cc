/*
 * Reduces stat results to comparable stamps; the path and descriptor forms share one conversion,
 * so their stamps can be compared with each other.
 */
#include "base/file_stamp.h"

namespace kelvo {
namespace {

// Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give 2000000005.
int64_t ns_of(const struct timespec& at) { return static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec; }

}  // namespace

FileStamp file_stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::optional<FileStamp> file_stamp_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return file_stamp_of(st);
}

std::optional<FileStamp> file_stamp_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_stamp_of(st);
}

}  // namespace kelvo
