// The per-user folders follow the XDG variables of the moment they are asked for.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "os/folders/known_folders.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

// Sets XDG_STATE_HOME for one test and puts the earlier value back.
class StateHomeForTest {
 public:
  explicit StateHomeForTest(const std::filesystem::path& value) {
    if (const char* old = std::getenv("XDG_STATE_HOME")) old_ = old;
    ::setenv("XDG_STATE_HOME", value.c_str(), 1);
  }
  ~StateHomeForTest() {
    if (old_) ::setenv("XDG_STATE_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(KnownFolders, TheSyncRootLiesInTheDataFolderThatExists) {
  testing::TempFolder home;
  StateHomeForTest state(home.path());
  const auto local = home.path() / "app.kelvo.desktop";
  // Nothing there yet: the current folder name; asking creates nothing.
  EXPECT_EQ(cloud_files_sync_root(), local / "KELVO" / "CloudFiles" / "SyncRoot");
  EXPECT_FALSE(std::filesystem::exists(local));
  // Only the older name exists: that one.
  std::filesystem::create_directories(local / "KELVON");
  EXPECT_EQ(cloud_files_sync_root(), local / "KELVON" / "CloudFiles" / "SyncRoot");
  // Both: the current one.
  std::filesystem::create_directories(local / "KELVO");
  EXPECT_EQ(cloud_files_sync_root(), local / "KELVO" / "CloudFiles" / "SyncRoot");
}

TEST(KnownFolders, TheCloudFilesDataRootIsTheSyncRootsBase) {
  testing::TempFolder home;
  StateHomeForTest state(home.path());
  const auto local = home.path() / "app.kelvo.desktop";
  EXPECT_EQ(cloud_files_data_root(), local / "KELVO");
  std::filesystem::create_directories(local / "KELVON");
  EXPECT_EQ(cloud_files_data_root(), local / "KELVON");
  EXPECT_EQ(cloud_files_sync_root(), cloud_files_data_root() / "CloudFiles" / "SyncRoot");
}

TEST(KnownFolders, OneRuleForPathComponents) {
  for (const char* good : {"item_0123456789abcdef", "drive_webdav_17", "a b.psd", "..x", "notes..old", "한글"}) {
    EXPECT_TRUE(is_cloud_files_path_component(good)) << good;
  }
  for (std::string bad : {"", ".", "..", "a/b", "a\\b", "C:", "tab\there", "line\nfeed", "del\x7f"}) {
    EXPECT_FALSE(is_cloud_files_path_component(bad)) << bad;
  }
  EXPECT_FALSE(is_cloud_files_path_component(std::string("nul\0x", 5)));
}

}  // namespace
}  // namespace kelvo
