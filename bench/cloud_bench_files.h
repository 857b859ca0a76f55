// What the cloud upload and download benchmarks share: their size, the file of random
// bytes they move, and the yardstick programs they run.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/sha256.h"

extern char** environ;

namespace kelvo::bench {

// The size the benchmarks move, in MiB: KELVO_CLOUD_BENCH_MIB, else 1024.
inline uint64_t cloud_bench_mib() {
  uint64_t mib = 1024;
  if (const char* given = std::getenv("KELVO_CLOUD_BENCH_MIB"); given != nullptr && *given != '\0')
    mib = std::strtoull(given, nullptr, 10);
  return mib;
}

// Writes `size` pseudo-random bytes (xorshift) to `path`; their SHA-256.
inline std::string write_random_file(const std::filesystem::path& path, uint64_t size) {
  Sha256 hasher;
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  std::string block(8 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (uint64_t at = 0; at < size; at += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    (void)write_all(fd, std::string_view(block.data(), n));
    hasher.update(std::string_view(block.data(), n));
  }
  ::close(fd);
  return hasher.final_hex();
}

// Runs the program `argv` names (found on PATH; argv ends with a null) and waits for it;
// true when it exited with 0.
inline bool spawn_and_wait(char** argv) {
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelvo::bench
