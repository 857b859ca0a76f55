// The parsed value of a state file kept with the file's stamp: handed back only while
// the file is the one it was parsed from, and never kept for a file changed so
// recently that a rewrite in place could keep its stamp.
#include "base/stamped_file_cache.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/file_stamp.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses the file as the caches' users do: the stamp before the read, the value.
void parse_into(StampedFileCache<std::string>& cache, const fs::path& path) {
  const auto stamp = file_stamp_at(path);
  ASSERT_TRUE(stamp);
  auto read = read_file_capped_at(path);
  ASSERT_TRUE(read.ok());
  cache.put(path, *stamp, *read);
}

TEST(StampedFileCache, KeepsAValueWhileItsFileStaysAndNotOnceTheFileIsReplacedOrChanged) {
  testing::TempFolder folder;
  const fs::path path = folder.path() / "drives.json";
  const fs::path other = folder.path() / "other.json";
  ASSERT_TRUE(write_file_atomic_at(path, "first").ok());
  ASSERT_TRUE(write_file_atomic_at(other, "first").ok());
  StampedFileCache<std::string> cache(0ns);
  EXPECT_FALSE(cache.get(path));
  parse_into(cache, path);
  EXPECT_EQ(cache.get(path), "first");
  EXPECT_FALSE(cache.get(other));  // another file, even with the same bytes

  // Replaced whole, as every save does: a new stamp, the old value is not handed back.
  ASSERT_TRUE(write_file_atomic_at(path, "second").ok());
  EXPECT_FALSE(cache.get(path));
  parse_into(cache, path);
  EXPECT_EQ(cache.get(path), "second");

  // Written in place and grown.
  { std::ofstream(path, std::ios::app) << " and more"; }
  EXPECT_FALSE(cache.get(path));
  fs::remove(path);
  EXPECT_FALSE(cache.get(path));

  // Nothing there parses too (to the defaults), and is kept until a file appears.
  cache.put(path, cache.stamp_of(path), "nothing");
  EXPECT_EQ(cache.get(path), "nothing");
  ASSERT_TRUE(write_file_atomic_at(path, "third").ok());
  EXPECT_FALSE(cache.get(path));
}

TEST(StampedFileCache, AFileChangedJustNowIsNeverKept) {
  testing::TempFolder folder;
  const fs::path path = folder.path() / "app_preferences.json";
  ASSERT_TRUE(write_file_atomic_at(path, "{}").ok());
  StampedFileCache<std::string> cache;  // the program's: two seconds
  parse_into(cache, path);
  EXPECT_FALSE(cache.get(path));
}

}  // namespace
}  // namespace kelvo
