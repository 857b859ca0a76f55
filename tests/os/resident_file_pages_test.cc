#include "os/process/resident_file_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <linux/magic.h>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace kelvo {
namespace {

TEST(ResidentFilePages, ChoosesOnlyPrivateMappingsOfFiles) {
  struct Case {
    const char* line;
    bool reclaimable;
  } cases[] = {
      {"7f00a0000000-7f00a1000000 r-xp 00002000 fe:00 1234 /usr/lib/x86_64-linux-gnu/libgtk-3.so.0", true},
      {"7f00a1000000-7f00a1010000 rw-p 00100000 fe:00 1234 /usr/lib/x86_64-linux-gnu/libgtk-3.so.0", true},
      {"7f00a2000000-7f00a2400000 r--p 00000000 fe:00 99 /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", true},
      {"7f00a3000000-7f00a3008000 rw-s 00000000 fe:00 77 /home/u/.local/share/db.sqlite-shm", false},
      {"7f00a4000000-7f00a5000000 rw-s 00000000 00:01 32770 /SYSV00000000 (deleted)", false},
      {"7f00a6000000-7f00a6400000 r--p 00000000 fe:00 55 /tmp/gone.bin (deleted)", false},
      {"7f00a7000000-7f00a7001000 rw-p 00000000 00:00 0 ", false},
      {"55d0c0000000-55d0c4000000 rw-p 00000000 00:00 0 [heap]", false},
      {"7f00a8000000-7f00a8100000 rw-p 00000000 00:06 12 /dev/dri/renderD128", false},
      {"7f00a9000000-7f00a9100000 r--p 00000000 fe:00 55 relative/path", false},
      {"not a maps line", false},
      {"7f00aa000000-7f00a9000000 r-xp 00000000 fe:00 56 /usr/lib/libreversed.so", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reclaimable_file_mapping(c.line), c.reclaimable) << c.line;
}

// How many of the pages of [start, start + bytes) the kernel holds in memory.
size_t resident_pages(void* start, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((bytes + page - 1) / page);
  if (::mincore(start, bytes, in_core.data()) != 0) return SIZE_MAX;
  size_t count = 0;
  for (unsigned char c : in_core) count += c & 1;
  return count;
}

TEST(ResidentFilePages, ReclaimsReadPagesAndKeepsWhatTheProcessWrote) {
  testing::TempFolder folder;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t bytes = 512 * page;
  std::string content(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / page) % 26);
  const std::string path = (folder.path() / "library.bin").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), bytes), static_cast<ssize_t>(bytes));
  ASSERT_EQ(::fsync(fd), 0);

  auto* code = static_cast<char*>(::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* data = static_cast<char*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ASSERT_NE(code, MAP_FAILED);
  ASSERT_NE(data, MAP_FAILED);
  ::close(fd);
  volatile char sum = 0;
  for (size_t i = 0; i < bytes; i += page) sum = sum + code[i] + data[i];
  // The process's own copy of two pages of the writable mapping.
  std::memset(data, '#', page);
  std::memset(data + 100 * page, '%', page);
  ASSERT_EQ(resident_pages(code, bytes), bytes / page);

  Result<PagedOutFileMappings> paged = page_out_file_mappings();
  if (!paged.ok() && paged.error() == "unsupported") GTEST_SKIP() << "the kernel reclaims no pages on request";
  ASSERT_TRUE(paged.ok()) << paged.error();
  EXPECT_GE(paged->mappings, 2u);
  EXPECT_GE(paged->bytes, 2 * bytes);

  struct statfs fs {};
  ASSERT_EQ(::statfs(folder.path().c_str(), &fs), 0);
  // Pages of a memory file system have no file to be read back from: they stay.
  if (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) {
    EXPECT_LT(resident_pages(code, bytes), bytes / page / 2);
  }
  // What the memory holds is unchanged: the file's bytes, and the process's own copies.
  EXPECT_EQ(std::memcmp(code, content.data(), bytes), 0);
  EXPECT_EQ(std::string(data, page), std::string(page, '#'));
  EXPECT_EQ(std::string(data + 100 * page, page), std::string(page, '%'));
  EXPECT_EQ(std::memcmp(data + page, content.data() + page, 99 * page), 0);
  EXPECT_EQ(std::memcmp(data + 101 * page, content.data() + 101 * page, bytes - 101 * page), 0);
  ::munmap(code, bytes);
  ::munmap(data, bytes);
}

}  // namespace
}  // namespace kelvo
