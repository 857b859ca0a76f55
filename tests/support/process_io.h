// This process's I/O counters, read from /proc/self/io.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kelvo::testing {

// The bytes this process has read so far (read and pread calls of every thread,
// whether the page cache or the disk served them).
inline uint64_t bytes_read_by_this_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace kelvo::testing
