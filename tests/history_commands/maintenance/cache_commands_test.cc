// The cache commands through the real dispatcher, on real folders.
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/history_root.h"
#include "support/commands_fixture.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::put;

// Runs get_cache_size and clear_app_cache on folders below the data root and checks both the byte
// counts and what is left on disk. Each test builds the tree it needs under the cache and previews
// folders, some with links or neighbouring folders that must stay out of the result. It then calls
// the command through ok() or rejected() and looks at the file system. Naming the two folders does
// not create them, so a test has to put files there first.
class CacheCommandsTest : public testing::CommandsTest {
 protected:
  fs::path cache() const { return root_.path() / "Cache"; }
  fs::path previews() const { return history_root(root_.path()) / "tmp" / "previews"; }
  nlohmann::json size() { return ok("get_cache_size", nlohmann::json::object()); }
};

TEST_F(CacheCommandsTest, WithoutCacheFoldersEverythingIsZero) {
  EXPECT_EQ(size(), nlohmann::json({{"cacheBytes", 0}, {"previewBytes", 0}, {"totalBytes", 0}}));
  EXPECT_EQ(ok("clear_app_cache", nlohmann::json::object()), 0);
  // Clearing must not create the folder it was asked to empty.
  EXPECT_FALSE(fs::exists(cache()));
}

// 32 levels of folders are measured, the cache folder being the first; links are
// neither followed nor counted, nor is anything outside the two folders.
TEST_F(CacheCommandsTest, FoldersAreMeasuredThirtyTwoLevelsDeepWithoutFollowingLinks) {
  fs::path level = cache();
  // Depth 0 is the cache folder itself, so depth 31 with its 32 bytes is the last one counted; the
  // files of 33 to 40 bytes below it must not show in the sum.
  for (int depth = 0; depth < 40; ++depth) {
    put(level / "f.bin", std::string(depth + 1, 'x'));  // depth d holds d + 1 bytes
    level /= "d";
  }
  const fs::path outside = root_.path() / "outside";
  put(outside / "big.bin", std::string(5000, 'o'));
  fs::create_directory_symlink(outside, cache() / "link_to_folder");
  fs::create_directories(previews());
  fs::create_symlink(outside / "big.bin", previews() / "link_to_file");
  put(previews() / "ql_bust" / "work.psd", std::string(700, 'p'));
  // A sibling of the previews folder: its 900 bytes would show if all of tmp were measured.
  put(history_root(root_.path()) / "tmp" / "thumb_gen" / "not_a_cache.png", std::string(900, 't'));

  // This gives 528, so the expected total is 528 + 700 = 1228.
  const uint64_t first_32_levels = 32 * 33 / 2;  // 1 + 2 + ... + 32
  EXPECT_EQ(size(), nlohmann::json({{"cacheBytes", first_32_levels},
                                    {"previewBytes", 700},
                                    {"totalBytes", first_32_levels + 700}}));
}

TEST_F(CacheCommandsTest, ClearingEmptiesBothFoldersAndLeavesWhatLinksPointAt) {
  put(cache() / "a.bin", std::string(100, 'a'));
  put(cache() / "sub" / "b.bin", std::string(20, 'b'));
  put(previews() / "ql_bust" / "work.psd", std::string(3, 'p'));
  const fs::path outside = root_.path() / "outside";
  put(outside / "keep.bin", std::string(5000, 'o'));
  fs::create_directory_symlink(outside, cache() / "link_to_folder");
  const fs::path thumbs = history_root(root_.path()) / "tmp" / "thumb_gen" / "keep.png";
  put(thumbs, "t");

  // The reply is the number of bytes: 100 + 20 + 3, without the 5000 behind the link.
  EXPECT_EQ(ok("clear_app_cache", nlohmann::json::object()), 123);

  EXPECT_TRUE(fs::is_directory(cache()));
  EXPECT_TRUE(fs::is_directory(previews()));
  EXPECT_TRUE(fs::is_empty(cache()));
  EXPECT_TRUE(fs::is_empty(previews()));
  EXPECT_EQ(testing::slurp(outside / "keep.bin").size(), 5000u);
  EXPECT_TRUE(fs::exists(thumbs));
  EXPECT_EQ(size()["totalBytes"], 0);
}

TEST_F(CacheCommandsTest, AnEntryThatCannotBeRemovedIsStillCounted) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
  put(cache() / "locked" / "held.bin", std::string(40, 'h'));
  put(cache() / "free.bin", std::string(2, 'f'));
  // Without write permission the folder's entries cannot be unlinked, while read and execute still
  // let it be listed and measured.
  fs::permissions(cache() / "locked", fs::perms::owner_read | fs::perms::owner_exec);

  // 40 + 2: the held file counts although it stays.
  EXPECT_EQ(ok("clear_app_cache", nlohmann::json::object()), 42);

  EXPECT_TRUE(fs::exists(cache() / "locked" / "held.bin"));
  EXPECT_FALSE(fs::exists(cache() / "free.bin"));
  fs::permissions(cache() / "locked", fs::perms::owner_all);
}

// A file where the previews folder should be cannot be listed: the system's message,
// after the first folder was emptied.
TEST_F(CacheCommandsTest, AFolderThatCannotBeListedFailsWithTheSystemsMessage) {
  put(cache() / "a.bin", "a");
  put(previews(), "not a folder");
  EXPECT_EQ(rejected("clear_app_cache", nlohmann::json::object()), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(cache() / "a.bin"));
  EXPECT_EQ(testing::slurp(previews()), "not a folder");
}

}  // namespace
}  // namespace kelvo
