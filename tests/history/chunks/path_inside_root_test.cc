// The check made before a stored file is deleted or replaced: a path lies inside its
// root once the folders on the way are resolved, the final name judged as it is. The
// plain spelling (the root, then plain names of real folders) is answered without
// resolving anything; every other spelling must keep the answer resolving gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "history/chunks/chunk_address.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

TEST(PathInsideRoot, EverySpellingGetsTheAnswerOfItsResolvedFolders) {
  testing::TempFolder temp;
  const fs::path base = temp.path();
  const fs::path root = base / "root";
  fs::create_directories(root / "local" / "drive" / "file");
  fs::create_directories(base / "outside" / "deep");
  fs::create_directories(base / "other");
  fs::create_directory_symlink(root / "local", root / "inner-link");           // stays inside
  fs::create_directory_symlink(base / "outside", root / "local" / "out-link");  // leads out
  fs::create_directory_symlink(root, base / "root-link");                       // the root by a link
  fs::create_symlink(base / "outside" / "x", root / "local" / "final-link");    // a final link
  struct Case {
    fs::path root;
    fs::path path;
    bool inside;
  };
  const Case cases[] = {
      {root, root / "local" / "drive" / "file" / "v1.bin", true},
      {root, root / "top.bin", true},
      {root.string() + "/", root / "local" / "a.bin", true},
      {root, root / "local" / "final-link", true},  // judged as the link, not its target
      {root, root / "inner-link" / "drive" / "a.bin", true},
      {root, root / "local" / "out-link" / "deep" / "a.bin", false},
      {root, root / "local" / ".." / ".." / "outside" / "a.bin", false},
      {root, root / "local" / "." / "drive" / "a.bin", true},
      {root, root.string() + "x/a.bin", false},
      {root, base / "other" / "a.bin", false},
      {root, root / "missing" / "a.bin", false},  // a folder that is not there
      {root, root / "local" / "drive" / "..", false},
      {root, root, false},
      {base / "root-link", base / "root-link" / "local" / "a.bin", true},
      {base / "root-link", root / "local" / "a.bin", true},
      {root, base / "root-link" / "local" / "a.bin", true},
      {root / "local" / "out-link", base / "outside" / "deep" / "a.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string() + " | " + c.path.string());
    EXPECT_EQ(check_path_inside_root(c.root, c.path).ok(), c.inside);
  }
}

// The plain spelling is judged by opening its folders beneath the root, not by
// resolving the whole path: a history folder deeper than the system's longest path
// (a root of 2 000 characters, then 2 200 more) is still found inside.
TEST(PathInsideRoot, APlainPathLongerThanTheSystemsLongestIsJudgedByItsWalk) {
  testing::TempFolder temp;
  const std::string long_name(200, 'n');
  fs::path root = temp.path();
  for (int n = 0; n < 10; ++n) root /= long_name + std::to_string(n);
  fs::create_directories(root);
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fs::path path = root;
  for (int n = 0; n < 11; ++n) {
    const std::string name = long_name + std::to_string(n);
    ASSERT_EQ(::mkdirat(folder, name.c_str(), 0700), 0);
    const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(next, 0);
    folder = next;
    path /= name;
  }
  ::close(folder);
  path /= "v1.bin";
  ASSERT_GT(path.native().size(), static_cast<size_t>(PATH_MAX));
  EXPECT_TRUE(check_path_inside_root(root, path).ok());
  EXPECT_FALSE(check_path_inside_root(root / "elsewhere", path).ok());
}

}  // namespace
}  // namespace kelvo::history
