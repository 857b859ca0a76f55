/*
 * Turns stat results into observations of regular files and compares them over time. Three ways of
 * looking, by path, by name in an open folder and by descriptor, share one filter, so they refuse
 * the same things. Both waits run the same polling loop and differ only in the look they pass in.
 * Time comes from the caller's clock, and no state is kept between calls.
 */
#include "watch/write_stability.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace kelvo::watch {
namespace {

// Widened before multiplying, so a narrow time_t cannot overflow: 2 s and 5 ns give 2000000005.
int64_t modified_ns_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<FileObservation> regular(int rc, const struct stat& st) {
  // The call's result comes first, since `st` holds nothing about the file after a failure.
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileObservation{static_cast<uint64_t>(st.st_size), modified_ns_of(st), static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino)};
}

// The wait over any way of looking at the file.
template <class Observe>
std::optional<FileObservation> wait_until_settled(const Observe& observe, const Clock& clock) {
  // Steady time, so setting the wall clock neither shortens nor extends the wait.
  const auto start = clock.steady_now();
  std::optional<FileObservation> remembered = observe();
  if (!remembered) return std::nullopt;
  bool equal_once = false;
  for (;;) {
    clock.sleep_for(kWriteStabilityPoll);
    const std::optional<FileObservation> now = observe();
    if (!now) return std::nullopt;
    if (*now != *remembered) {
      // A change restarts the count: the new observation is the first of the next three.
      remembered = now;
      equal_once = false;
    } else if (equal_once) {
      // Looks at 0, 500 and 1000 ms agree, so this fourth look is the answer; it is none if the
      // file has just gone.
      return observe();
    } else {
      equal_once = true;
    }
    // Whole seconds, rounded down: 11.9 s counts as 11 and polling goes on. The check follows the
    // comparison, so a file that settles on the 12 s look still succeeds.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start);
    if (elapsed >= kWriteStabilityGiveUp) return std::nullopt;
  }
}

}  // namespace

std::optional<FileObservation> observe_regular_file(const std::filesystem::path& path) {
  // lstat: a link is refused rather than followed, and nothing is opened, so a FIFO
  // or a device never blocks.
  struct stat st {};
  const int rc = ::lstat(path.c_str(), &st);
  return regular(rc, st);
}

std::optional<FileObservation> observe_regular_file_in(int folder_fd, std::string_view name) {
  struct stat st {};
  // A string_view need not end in a null byte, which fstatat requires.
  const std::string text(name);
  const int rc = ::fstatat(folder_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return regular(rc, st);
}

std::optional<FileObservation> observe_open_file(int fd) {
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  return regular(rc, st);
}

std::optional<FileObservation> write_stability_wait(const std::filesystem::path& path, const Clock& clock) {
  return wait_until_settled([&] { return observe_regular_file(path); }, clock);
}

std::optional<FileObservation> write_stability_wait_in(int folder_fd, std::string_view name, const Clock& clock) {
  const std::string text(name);
  return wait_until_settled([&] { return observe_regular_file_in(folder_fd, text); }, clock);
}

bool file_matches_settled(const std::filesystem::path& path, uint64_t size_bytes,
                          std::optional<int64_t> modified_ns) {
  const std::optional<FileObservation> now = observe_regular_file(path);
  if (!now || now->size_bytes != size_bytes || !modified_ns) return false;
  return now->modified_ns == *modified_ns;
}

uint64_t file_stat(const std::filesystem::path& path) {
  struct stat st {};
  // A negative time would wrap to a huge value in the unsigned cast below. Otherwise 5 s and
  // 7900000 ns give 5007.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace kelvo::watch
