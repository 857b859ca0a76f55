#include "base/sub_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Folders by name, with a file, a link to a folder and a name that is not UTF-8 beside
// them: both listings keep the folders only, in one order.
TEST(SubFolders, NamesAndPathsListTheSameFoldersInTheSameOrder) {
  kelvo::testing::TempFolder tmp;
  const fs::path root = tmp.path();
  for (const std::string name : {"a", "b c", "\xff\xfe", "set 12", "가나"}) fs::create_directory(root / name);
  std::ofstream(root / "a file") << "x";
  fs::create_directory_symlink(root / "a", root / "a link");

  auto paths = list_sub_folders(root);
  auto names = list_sub_folder_names(root);
  ASSERT_TRUE(paths.ok() && names.ok());
  ASSERT_EQ(names->size(), 5u);
  ASSERT_EQ(paths->size(), names->size());
  std::vector<std::string> seen;
  size_t i = 0;
  for (const std::string_view name : *names) {
    EXPECT_EQ((*paths)[i++], root / name);
    seen.emplace_back(name);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b c", "set 12", "\xea\xb0\x80\xeb\x82\x98", "\xff\xfe"}));
}

TEST(SubFolders, AFolderThatCannotBeListedIsAFailure) {
  kelvo::testing::TempFolder tmp;
  std::ofstream(tmp.path() / "a file") << "x";
  for (const fs::path& folder : {tmp.path() / "missing", tmp.path() / "a file"}) {
    EXPECT_FALSE(list_sub_folder_names(folder).ok()) << folder;
    EXPECT_FALSE(list_sub_folders(folder).ok()) << folder;
  }
}

}  // namespace
}  // namespace kelvo
