// Waiting until a file's writes have settled, re-checking that a settled file is
// still the same, and the modification-time probe. Only regular files count: a
// directory, a symbolic link, a FIFO, a device or a socket is refused at once (never
// opened, so a FIFO cannot block the watcher).
//
// A file is looked at by its path, or (the drive turns) by its name in a folder the
// caller holds open (base/beneath_open.h), so that what settles is the file in that
// folder whatever the folder's path names meanwhile; the open file read afterwards is
// checked against the settled observation (observe_open_file).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace kelvo::watch {

// A regular file's identity, size and modification time as one stat read them; size
// and time are the file's settled fingerprint, device and inode tell which file it is.
struct FileObservation {
  uint64_t size_bytes = 0;
  int64_t modified_ns = 0;  // nanoseconds since the Unix epoch, the file system's full precision
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileObservation&) const = default;
};

inline constexpr std::chrono::milliseconds kWriteStabilityPoll{500};
inline constexpr std::chrono::seconds kWriteStabilityGiveUp{12};

// The file's observation, or none when it cannot be read or is not a regular file
// (the path itself is examined, a link is not followed).
std::optional<FileObservation> observe_regular_file(const std::filesystem::path& path);
// The same for `name` in the open folder `folder_fd` (fstatat, a link not followed).
std::optional<FileObservation> observe_regular_file_in(int folder_fd, std::string_view name);
// The same for the open file `fd` (fstat): none when it is not a regular file.
std::optional<FileObservation> observe_open_file(int fd);

// Waits on `clock` until the file's writes have settled: three equal observations in
// a row, 500 ms apart, the last read at once after the third; returns that last one,
// at the earliest one second after the start. None when the file stops being a
// readable regular file, or is still changing once 12 whole seconds have passed. A
// file replaced by another (another inode) counts as a change.
std::optional<FileObservation> write_stability_wait(const std::filesystem::path& path, const Clock& clock);
// The same for `name` in the open folder `folder_fd`.
std::optional<FileObservation> write_stability_wait_in(int folder_fd, std::string_view name, const Clock& clock);

// True when the file is still a regular file with exactly `size_bytes` and the
// modification time `modified_ns`; false when `modified_ns` is absent.
bool file_matches_settled(const std::filesystem::path& path, uint64_t size_bytes,
                          std::optional<int64_t> modified_ns);

// The file's modification time in milliseconds since the Unix epoch (links followed),
// or 0 when it cannot be read or lies before the epoch.
uint64_t file_stat(const std::filesystem::path& path);

}  // namespace kelvo::watch
