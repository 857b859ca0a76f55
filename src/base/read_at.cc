#include "base/read_at.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvo {

namespace {

// The first room to read into: a regular file's bytes from `offset` and one more (so
// that a file not grown since is read whole by the first read, and the next read, of
// nothing, meets its end without growing the room), within `cap`; `cap` for any other file. The room
// grows while a file grown since is read, up to `cap`: a cap far above the file's size
// is never filled with zeroes first.
size_t first_room(int fd, uint64_t offset, size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return cap;
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t left = size > offset ? size - offset : 0;
  return static_cast<size_t>(std::min<uint64_t>(cap, left + 1));
}

}  // namespace

bool pread_up_to(int fd, std::string& out, uint64_t offset, size_t cap) {
  constexpr size_t kLeastGrowth = size_t{64} << 10;
  out.resize(first_room(fd, offset, cap));
  size_t got = 0;
  while (got < cap) {
    if (got == out.size()) out.resize(std::min(cap, got + std::max(kLeastGrowth, got)));
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.resize(got);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

}  // namespace kelvo
