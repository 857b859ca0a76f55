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

// Success once every file's change time is more than kStampTrustedAfter old; a failure
// naming the file when one cannot be examined or the wait passes `limit`. Call it as
// ASSERT_TRUE(wait_until_stamps_are_kept(...)) so the calling test stops there.
inline ::testing::AssertionResult wait_until_stamps_are_kept(const std::vector<std::filesystem::path>& paths,
                                                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + limit;
  for (;;) {
    nanoseconds youngest{0};
    for (const auto& path : paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << "cannot stat " << path << ": " << std::strerror(errno);
      const nanoseconds changed = seconds(st.st_ctim.tv_sec) + nanoseconds(st.st_ctim.tv_nsec);
      youngest = std::max(youngest, changed);
    }
    if (system_clock::now().time_since_epoch() - youngest > kStampTrustedAfter + milliseconds(100))
      return ::testing::AssertionSuccess();
    if (steady_clock::now() > give_up)
      return ::testing::AssertionFailure() << "a stamp stayed younger than " << duration_cast<seconds>(kStampTrustedAfter).count()
                                           << " s for " << limit.count() << " s (the clock stepped back?)";
    std::this_thread::sleep_for(milliseconds(50));
  }
}

inline ::testing::AssertionResult wait_until_stamp_is_kept(const std::filesystem::path& path) {
  return wait_until_stamps_are_kept({path});
}

}  // namespace kelvo::testing
