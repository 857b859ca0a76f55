// Waiting until files' stamps are old enough for a StampedFileCache to keep what was
// parsed from them (base/stamped_file_cache.h): from then on only a file's stamp tells
// a change, which is what a test of the cache needs.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/stamped_file_cache.h"

namespace kelvo::testing {

// Success once every path's change time, and that of everything beneath a folder among
// them, is more than `age` old: it sleeps until the moment the youngest of them reaches
// that age, looks again (something may have changed meanwhile), and so on. A failure
// naming the path when one cannot be examined, or when the wait passes `limit`.
inline ::testing::AssertionResult wait_until_changes_are_older_than(const std::vector<std::filesystem::path>& paths,
                                                                    std::chrono::nanoseconds age,
                                                                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + limit;
  for (;;) {
    nanoseconds youngest{0};
    std::vector<std::filesystem::path> pending = paths;
    while (!pending.empty()) {
      const std::filesystem::path path = std::move(pending.back());
      pending.pop_back();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << "cannot stat " << path << ": " << std::strerror(errno);
      youngest = std::max(youngest, seconds(st.st_ctim.tv_sec) + nanoseconds(st.st_ctim.tv_nsec));
      if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) pending.push_back(entry.path());
        if (ec) return ::testing::AssertionFailure() << "cannot list " << path << ": " << ec.message();
      }
    }
    const system_clock::time_point old_enough{duration_cast<system_clock::duration>(youngest + age)};
    if (system_clock::now() > old_enough) return ::testing::AssertionSuccess();
    if (steady_clock::now() > give_up)
      return ::testing::AssertionFailure() << "a change stayed younger than " << duration_cast<milliseconds>(age).count()
                                           << " ms for " << limit.count() << " s (the clock stepped back?)";
    std::this_thread::sleep_until(old_enough);
  }
}

// Success once every file's change time is more than kStampTrustedAfter old, so that a
// StampedFileCache keeps what is parsed from it. Call it as
// ASSERT_TRUE(wait_until_stamps_are_kept(...)) so the calling test stops there.
inline ::testing::AssertionResult wait_until_stamps_are_kept(const std::vector<std::filesystem::path>& paths,
                                                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  return wait_until_changes_are_older_than(paths, kStampTrustedAfter + std::chrono::milliseconds(100), limit);
}

inline ::testing::AssertionResult wait_until_stamp_is_kept(const std::filesystem::path& path) {
  return wait_until_stamps_are_kept({path});
}

}  // namespace kelvo::testing
