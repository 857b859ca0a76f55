#include "os/process/resident_file_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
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
    // The kernel passes over a page it cannot take off its lists at that moment (one
    // just read may still wait in a processor's batch on a busy machine): asked again,
    // it takes it.
    for (int ask = 0; ask < 5 && resident_pages(code, bytes) >= bytes / page / 2; ++ask) {
      ASSERT_TRUE(page_out_file_mappings().ok());
    }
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

// The mapping of /proc/self/smaps that holds `address`: its range and resident kB.
struct SmapsEntry {
  uintptr_t start = 0, end = 0;
  size_t rss_kb = 0;
};

SmapsEntry smaps_entry_holding(uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  SmapsEntry current;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) {  // a mapping's first line
      if (inside) return current;
      inside = address >= start && address < end;
      current = {start, end, 0};
      continue;
    }
    size_t kb = 0;
    if (inside && std::sscanf(line.c_str(), "Rss: %zu kB", &kb) == 1) current.rss_kb = kb;
  }
  return inside ? current : SmapsEntry{};
}

TEST(ResidentFilePages, UnmapsTheProgramsCodeAndLeavesItInThePageCache) {
  // This test program's own code, every page of it read once so that all is resident
  // (what runs afterwards maps a few pages back, and the kernel the pages around them).
  const auto code = reinterpret_cast<uintptr_t>(&smaps_entry_holding);
  const SmapsEntry mapping = smaps_entry_holding(code);
  ASSERT_GT(mapping.end, mapping.start);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  volatile unsigned char sum = 0;
  for (uintptr_t at = mapping.start; at < mapping.end; at += page) sum = sum + *reinterpret_cast<const unsigned char*>(at);
  const SmapsEntry before = smaps_entry_holding(code);
  ASSERT_GE(before.rss_kb, 512u) << "the program's code is too small to tell";
  auto* start = reinterpret_cast<void*>(before.start);
  const size_t cached_before = resident_pages(start, before.end - before.start);

  const PagedOutFileMappings dropped = drop_loaded_code_pages();
  EXPECT_GT(dropped.code_segments, 0u);
  EXPECT_GE(dropped.code_bytes, before.end - before.start);

  const SmapsEntry after = smaps_entry_holding(code);
  EXPECT_LT(after.rss_kb, before.rss_kb / 2) << "the code stayed mapped";
  // The pages are still in the kernel's cache: the next use reads none from the disk.
  const size_t cached_after = resident_pages(start, before.end - before.start);
  EXPECT_GE(cached_after + cached_before / 10, cached_before);
  EXPECT_GE(cached_after * page / 1024, before.rss_kb / 2);
}

}  // namespace
}  // namespace kelvo
