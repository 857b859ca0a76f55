// What tells one state of a file from another: its identity (device and inode), size,
// and modification and change times in nanoseconds. Every atomic save replaces a file
// by a rename, so a saved file always gives another stamp; a file written in place
// gives another change time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvo {

struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what `st` describes.
FileStamp file_stamp_of(const struct stat& st);

// The stamp of the file at `path` (a final link is not followed: the link's own);
// none when nothing is there or it cannot be examined.
std::optional<FileStamp> file_stamp_at(const std::filesystem::path& path);

// The stamp of the open file `fd`; none when it cannot be examined.
std::optional<FileStamp> file_stamp_of_fd(int fd);

}  // namespace kelvo
