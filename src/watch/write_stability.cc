#include "watch/write_stability.h"

#include <sys/stat.h>

namespace kelvo::watch {
namespace {

int64_t modified_ns_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<FileObservation> observe_regular_file(const std::filesystem::path& path) {
  // lstat: a link is refused rather than followed, and nothing is opened, so a FIFO
  // or a device never blocks.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileObservation{static_cast<uint64_t>(st.st_size), modified_ns_of(st)};
}

std::optional<FileObservation> write_stability_wait(const std::filesystem::path& path, const Clock& clock) {
  const auto start = clock.steady_now();
  std::optional<FileObservation> remembered = observe_regular_file(path);
  if (!remembered) return std::nullopt;
  bool equal_once = false;
  for (;;) {
    clock.sleep_for(kWriteStabilityPoll);
    const std::optional<FileObservation> now = observe_regular_file(path);
    if (!now) return std::nullopt;
    if (*now != *remembered) {
      remembered = now;
      equal_once = false;
    } else if (equal_once) {
      return observe_regular_file(path);
    } else {
      equal_once = true;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start);
    if (elapsed >= kWriteStabilityGiveUp) return std::nullopt;
  }
}

bool file_matches_settled(const std::filesystem::path& path, uint64_t size_bytes,
                          std::optional<int64_t> modified_ns) {
  const std::optional<FileObservation> now = observe_regular_file(path);
  if (!now || now->size_bytes != size_bytes || !modified_ns) return false;
  return now->modified_ns == *modified_ns;
}

uint64_t file_stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace kelvo::watch
