/*
 * Blocks a test on inotify events of one folder and asks the caller's condition again after each
 * batch of them.
 */
#include "support/folder_change_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::testing {

bool wait_for_folder_change(const std::filesystem::path& folder, const std::function<bool()>& done,
                            std::chrono::milliseconds limit) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify the condition is asked once, with no waiting.
  if (fd < 0) return done();
  // Watched before the first look: nothing written after it goes unseen.
  (void)::inotify_add_watch(fd, folder.c_str(),
                            IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_DELETE | IN_ATTRIB);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = done();
  while (!held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    char events[4096];
    // Empties the queue, so a burst of events costs one call of done(). The descriptor is
    // non-blocking: read() fails once nothing is left, which ends this loop instead of hanging
    // past the limit.
    while (::read(fd, events, sizeof events) > 0) {
    }
    held = done();
  }
  ::close(fd);
  return held;
}

}  // namespace kelvo::testing
