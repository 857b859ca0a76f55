// This process's threads by name, read from /proc/self/task. A joined thread can stay
// listed for a moment after its join returns (the kernel wakes the joiner before it
// reaps the thread), so a test that checks a thread is gone waits for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvo::testing {

// The names (comm) of this process's threads, one per thread.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

// How many of this process's threads are named `name`.
inline long threads_named(std::string_view name) {
  auto names = thread_names();
  return std::count(names.begin(), names.end(), name);
}

// True once no thread of this process is named `name`, false if one still is after `limit`.
inline bool wait_until_no_thread_named(std::string_view name,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (threads_named(name) != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace kelvo::testing
