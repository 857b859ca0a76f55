#include "base/read_at.h"

#include <unistd.h>

#include <cerrno>

namespace kelvo {

bool pread_up_to(int fd, std::string& out, uint64_t offset, size_t cap) {
  out.resize(cap);
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::pread(fd, out.data() + got, cap - got, static_cast<off_t>(offset + got));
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
