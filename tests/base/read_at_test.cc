// Reading up to a cap from an open file: the file's bytes from the offset, whatever the
// cap, and no more than the cap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/read_at.h"
#include "base/unique_fd.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

TEST(PreadUpToTest, ReadsTheFileFromTheOffsetWithinTheCap) {
  testing::TempFolder dir;
  const std::string text = std::string(300'000, 'a') + "end";
  const auto path = dir.path() / "f.bin";
  std::ofstream(path, std::ios::binary) << text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Case {
    uint64_t offset;
    size_t cap;
    std::string want;
  };
  const Case cases[] = {
      {0, size_t{8} << 20, text},                  // a cap far past the end
      {0, text.size(), text},                      // the cap at the end
      {0, text.size() + 1, text},                  // one past it
      {0, 10, text.substr(0, 10)},                 // within the file
      {299'999, 100, text.substr(299'999)},        // from an offset to the end
      {text.size() + 5, 100, ""},                  // past the end
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.cap));
    std::string out = "left over";
    ASSERT_TRUE(pread_up_to(fd.get(), out, c.offset, c.cap));
    EXPECT_EQ(out, c.want);
  }
}

// A file whose size says less than it holds (as the kernel's files do) is read to its
// end all the same, the room grown as it is read.
TEST(PreadUpToTest, AFileLongerThanItsSizeIsReadToItsEnd) {
  UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string want{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(want.empty());
  std::string out;
  ASSERT_TRUE(pread_up_to(fd.get(), out, 0, size_t{1} << 20));
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace kelvo
