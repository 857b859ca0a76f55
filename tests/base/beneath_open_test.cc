/*
 * Tests opening files by a relative path from a root descriptor, where the result must lie beneath
 * that root. Each test builds a Layout on disk and passes its root to the openers. The
 * parameterized tests hold open_beneath and open_beneath_name_by_name to the same results, and the
 * last test checks that an entry from open_parent_beneath stays bound to the folder it opened.
 */
#include "base/beneath_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step uses it.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A drive folder `drive` beside an outside folder `outside`, with links into it.
struct Layout {
  // Declared first because drive and outside are built from its path, and destroyed last, after
  // root has closed its descriptor.
  testing::TempFolder tmp;
  fs::path drive = tmp.path() / "drive";
  fs::path outside = tmp.path() / "outside";
  UniqueFd root;

  Layout() {
    fs::create_directories(drive / "sub");
    fs::create_directories(outside);
    write_text(drive / "sub" / "f.txt", "inside");
    write_text(outside / "f.txt", "outside");
    fs::create_symlink(outside, drive / "linked");
    fs::create_symlink(outside / "f.txt", drive / "sub" / "link.txt");
    // Resolved from drive/sub, "../.." is the folder holding both drive and outside, so
    // sub/up/outside/f.txt names a file that really exists.
    fs::create_symlink("../..", drive / "sub" / "up");
    root.reset(::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
};

using OpenFn = IoResult<UniqueFd> (*)(int, std::string_view, int, mode_t);

struct Case {
  const char* relative;
  const char* expected;  // the content read, or the error code
};

class BeneathOpenTest : public ::testing::TestWithParam<OpenFn> {};

TEST_P(BeneathOpenTest, OpensWhatLiesBeneathAndRefusesEveryWayOut) {
  Layout l;
  const Case cases[] = {
      {"sub/f.txt", "inside"},
      {"./sub//f.txt", "inside"},
      {"linked/f.txt", "invalid_path"},   // a linked folder on the way
      {"sub/link.txt", "invalid_path"},   // the file itself a link
      {"sub/up/outside/f.txt", "invalid_path"},
      {"../outside/f.txt", "invalid_path"},
      {"sub/../sub/f.txt", "invalid_path"},
      {"/etc/passwd", "invalid_path"},
      {"sub/missing.txt", "path_not_found"},
  };
  for (const auto& c : cases) {
    auto fd = GetParam()(l.root.get(), c.relative, O_RDONLY, 0);
    // Content and error code share one string, so a link that was followed shows up as "outside"
    // instead of "invalid_path".
    const std::string got = fd.ok() ? read_all(fd->get()) : io_error_code(fd.error());
    EXPECT_EQ(got, c.expected) << c.relative;
  }
}

TEST_P(BeneathOpenTest, CreatesOnlyBeneathAndNeverThroughALink) {
  Layout l;
  auto made = GetParam()(l.root.get(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::exists(l.drive / "sub" / "new.txt"));
  auto through = GetParam()(l.root.get(), "linked/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(io_error_code(through.error()), "invalid_path");
  // Had the link been followed, O_TRUNC would have emptied the outside file; its text is read back
  // below.
  auto onto = GetParam()(l.root.get(), "sub/link.txt", O_WRONLY | O_TRUNC, 0);
  ASSERT_FALSE(onto.ok());
  EXPECT_EQ(io_error_code(onto.error()), "invalid_path");
  EXPECT_FALSE(fs::exists(l.outside / "new.txt"));
  std::ifstream kept(l.outside / "f.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "outside");
}

// Gives open_beneath the exact OpenFn signature, so that both openers fit one parameter list.
IoResult<UniqueFd> open_fast(int root, std::string_view rel, int flags, mode_t mode) {
  return open_beneath(root, rel, flags, mode);
}

INSTANTIATE_TEST_SUITE_P(BothWays, BeneathOpenTest,
                         ::testing::Values(&open_fast, &open_beneath_name_by_name));

TEST(BeneathEntryTest, ItsPathReachesTheOpenedFolderAfterTheFolderIsSwappedForALink) {
  Layout l;
  auto entry = open_parent_beneath(l.root.get(), "sub/f.txt");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->name, "f.txt");
  // The folder is moved away and a link to the outside put in its place.
  fs::rename(l.drive / "sub", l.drive / "moved");
  fs::create_symlink(l.outside, l.drive / "sub");
  // O_NOFOLLOW guards only the last name, so the content tells which folder was reached: "inside"
  // comes from the moved one, "outside" from the link.
  UniqueFd fd(::open(entry->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(read_all(fd.get()), "inside");
  EXPECT_EQ(entry->sibling("x.tmp").parent_path(), entry->path().parent_path());
  // A fresh walk from the root meets the link now standing at "sub" and is refused, though the
  // earlier entry still works.
  auto again = open_parent_beneath(l.root.get(), "sub/f.txt");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(io_error_code(again.error()), "invalid_path");
  EXPECT_FALSE(open_parent_beneath(l.root.get(), "").ok());
  EXPECT_FALSE(open_parent_beneath(l.root.get(), "sub/..").ok());
}

}  // namespace
}  // namespace kelvo
