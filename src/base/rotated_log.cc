#include "base/rotated_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace kelvo {

namespace {

// Held from the size check to the end of the write, so a second writer never moves
// aside the fresh file the first has just started.
std::mutex& rotated_log_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void append_rotated_log_line(const std::filesystem::path& log, std::string_view line, uint64_t rotate_bytes) {
  std::string text;
  text.reserve(line.size() + 1);
  for (const char c : line) {
    if (c == '\n') {
      text.append("\\n");
    } else if (c == '\r') {
      text.append("\\r");
    } else {
      text.push_back(c);
    }
  }
  text.push_back('\n');

  std::lock_guard hold(rotated_log_mutex());
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  if (!ec && size >= rotate_bytes) {
    std::filesystem::path aside = log;
    aside += ".1";
    std::filesystem::rename(log, aside, ec);
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write of the whole line, so that lines of two processes never interleave.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string local_timestamp_text(const Clock& clock) {
  const auto wall = clock.wall_now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  int64_t seconds = since_epoch / 1000;
  int64_t millis = since_epoch % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return buffer;
}

}  // namespace kelvo
