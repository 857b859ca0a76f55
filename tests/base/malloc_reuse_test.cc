#include "base/malloc_reuse.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "support/process_run.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;

#if defined(__GLIBC__)
// glibc refuses thresholds beyond its limits; the program's settings must be taken.
TEST(MallocReuse, GlibcTakesTheSettings) {
  EXPECT_TRUE(keep_freed_memory_for_reuse());
}
#endif

#if defined(__GLIBC__)
// How many arenas the allocator has made so far (malloc_info's heaps).
size_t arena_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return 0;
  ::malloc_info(0, out);
  std::fclose(out);
  size_t count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

// Threads that allocate at the same time share the main arena: none gets an arena of
// its own that would keep what it freed.
TEST(MallocReuse, ThreadsShareTheMainArena) {
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  const size_t before = arena_count();
  ASSERT_GT(before, 0u);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::vector<std::string> blocks;
      for (int i = 0; i < 20000; ++i) blocks.emplace_back(200, 'x');
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_LE(arena_count(), before) << "no arena made for the threads";
}
#endif

// Resident bytes of this process.
size_t resident_bytes() {
  long pages_total = 0, pages_resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(pages_resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// What a long document's load leaves: many blocks, written and freed, kept by the
// allocator for the next load until given back.
TEST(MallocReuse, FreedMemoryKeptForReuseGoesBackWhenAskedAndOnlyOnceHistoryWorkStopped) {
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  constexpr size_t kBlocks = 96, kBlock = size_t{1} << 20;
  std::vector<char*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  // One small block above them keeps the heap's top from shrinking by itself.
  char* pin = static_cast<char*>(std::malloc(64));
  for (char* b : blocks) std::free(b);
  const size_t kept = resident_bytes();

  EXPECT_TRUE(note_reuse_work(kReuseWorthBytes));
  EXPECT_FALSE(give_back_freed_memory(false, 60000)) << "long work ran a moment ago";
  EXPECT_TRUE(give_back_freed_memory(false, 0));
  EXPECT_LT(resident_bytes() + kBlocks / 2 * kBlock, kept) << "at least half of the freed blocks went back";
  EXPECT_FALSE(give_back_freed_memory(false, 60000)) << "it gave back a moment ago";
  EXPECT_TRUE(give_back_freed_memory(true));
  std::free(pin);
}

#if defined(__GLIBC__)
// The resident bytes the free of one written block of `bytes` gave back; a small block
// above it keeps the heap's top from shrinking by itself.
size_t given_back_by_a_free(size_t bytes) {
  char* block = static_cast<char*>(std::malloc(bytes));
  std::memset(block, 1, bytes);
  char* pin = static_cast<char*>(std::malloc(64));
  const size_t written = resident_bytes();
  std::free(block);
  const size_t freed = resident_bytes();
  std::free(pin);
  return written > freed ? written - freed : 0;
}

// From the start, and from each give-back, until the next long history work, a large
// block freed goes back to the system at once (a version's picture drawn while small
// files are browsed, freed a moment later); once long work runs it is kept for the
// next load, until the give-back. In a process of its own: the free heap the tests
// before it left would serve a large block without a mapping.
TEST(MallocReuse, ALargeFreedBlockGoesBackAtOnceUntilLongWorkRuns) {
  if (std::getenv("KELVO_MALLOC_REUSE_FRESH") == nullptr) {
    const fs::path scratch = fs::temp_directory_path() / ("kelvo-malloc-reuse-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    std::vector<std::string> env{"KELVO_MALLOC_REUSE_FRESH=1"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    const auto run = testing::run_process(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=MallocReuse.ALargeFreedBlockGoesBackAtOnceUntilLongWorkRuns"},
        env, scratch);
    fs::remove_all(scratch);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return;
  }
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  keep_little_until_long_work();
  constexpr size_t kBlock = size_t{8} << 20;
  EXPECT_GT(given_back_by_a_free(kBlock), kBlock / 2) << "at the start";
  (void)note_reuse_work(kReuseWorthBytes - 1);
  EXPECT_GT(given_back_by_a_free(kBlock), kBlock / 2) << "after a short document's work";
  (void)note_reuse_work(kReuseWorthBytes);
  EXPECT_LT(given_back_by_a_free(kBlock), kBlock / 2) << "while long work runs";
  // Larger than the block kept just now, which the give-back leaves as free heap.
  EXPECT_TRUE(give_back_freed_memory(true));
  EXPECT_GT(given_back_by_a_free(2 * kBlock), kBlock) << "after the give-back";
}
#endif

// Work that runs while no window is shown gives the freed memory back, at most once in
// its interval, and never while long history work keeps memory for its next load.
TEST(MallocReuse, BackgroundWorkGivesBackOncePerIntervalAndNotAfterLongWork) {
  constexpr int64_t kNever = int64_t{1} << 40;
  EXPECT_TRUE(give_back_freed_memory(true));  // now the lean settings, given back just now
  EXPECT_FALSE(give_back_after_background_work(kNever)) << "given back a moment ago";
  EXPECT_TRUE(give_back_after_background_work(0));
  EXPECT_FALSE(give_back_after_background_work(kNever)) << "the background give-back counts as the last";
  if (keep_freed_memory_for_reuse()) {
    (void)note_reuse_work(kReuseWorthBytes);
    EXPECT_FALSE(give_back_after_background_work(0)) << "long history work keeps its memory";
    EXPECT_TRUE(give_back_freed_memory(true));
    EXPECT_TRUE(give_back_after_background_work(0)) << "after the give-back that ends its keeping";
  }
}

// The work of a short document keeps nothing: only a long one puts the give-back off.
TEST(MallocReuse, OnlyLongDocumentsCountAsWorkWorthKeepingMemoryFor) {
  EXPECT_FALSE(note_reuse_work(0));
  EXPECT_FALSE(note_reuse_work(kReuseWorthBytes - 1));
  EXPECT_TRUE(note_reuse_work(kReuseWorthBytes));
  EXPECT_TRUE(note_reuse_work(size_t{40} << 20));
}

// When the idle give-back is due: a minute after both the last long work and the last
// give-back, so once a minute while no long work runs.
TEST(MallocReuse, TheIdleGiveBackIsDueAMinuteAfterLongWorkAndEveryMinuteWithoutIt) {
  constexpr int64_t kIdle = 60000;
  struct Case {
    const char* what;
    int64_t now, work, give_back;
    bool due;
  };
  const Case cases[] = {
      {"long work a moment ago", 100000, 99000, 0, false},
      {"a minute after long work", 160000, 100000, 0, true},
      {"given back a moment ago, no work since", 160500, 100000, 160000, false},
      {"a minute after that give-back, no work since", 220000, 100000, 160000, true},
      {"long work after the give-back", 230000, 200000, 160000, false},
      {"never any long work, never given back", 60000, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(idle_give_back_due(c.now, c.work, c.give_back, kIdle), c.due);
  }
}

#if defined(__GLIBC__)
// What a worker thread's work freed (many small blocks, as a document parsed on a
// worker leaves them) goes back at the give-back as the main thread's does: no arena
// of the worker's keeps it.
TEST(MallocReuse, WhatAWorkerThreadFreedGoesBackToo) {
  // The program makes the setting before any thread runs; threads of other tests in
  // this process may have made arenas before it, and a worker may be given one.
  if (arena_count() > 1) GTEST_SKIP() << "arenas were made before the setting in this process";
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  constexpr size_t kBlocks = 200000, kBlock = 200;  // about 44 MiB with the allocator's words
  std::thread worker([] {
    std::vector<char*> blocks;
    blocks.reserve(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
      std::memset(blocks.back(), 1, kBlock);
    }
    for (char* b : blocks) std::free(b);
  });
  worker.join();
  const size_t kept = resident_bytes();
  EXPECT_TRUE(give_back_freed_memory(true));
  EXPECT_LT(resident_bytes() + kBlocks * kBlock / 2, kept) << "at least half of what the worker freed went back";
}
#endif

// How many of the pages of [data, data + bytes) are present (mincore).
size_t present_pages(void* data, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> marks((bytes + page - 1) / page);
  if (::mincore(data, bytes, marks.data()) != 0) return 0;
  size_t present = 0;
  for (unsigned char mark : marks) present += mark & 1;
  return present;
}

// Memory new to the process: a block of its own, no page present yet.
struct FreshBlock {
  explicit FreshBlock(size_t n) : bytes(n) {
    data = static_cast<char*>(::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~FreshBlock() {
    if (data != MAP_FAILED) ::munmap(data, bytes);
  }
  size_t bytes;
  char* data;
};

TEST(MallocReuse, ABlockToBeWrittenIsMadePresentAtOnceWithItsContentKept) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* what;
    size_t given;  // the bytes asked for, from 100 bytes into a fresh mapping
    bool populated;
  };
  const Case cases[] = {
      {"tens of MiB", (size_t{40} << 20) + 12345, true},
      {"a few MiB", size_t{6} << 20, true},
      {"just 1 MiB", size_t{1} << 20, true},
      {"under 1 MiB", (size_t{1} << 20) - 1, false},
  };
  constexpr size_t kAt = 100;  // not page-aligned at either end, as a caller's block
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mapped = c.given + 2 * page;
    FreshBlock block(mapped);
    ASSERT_NE(block.data, MAP_FAILED);
    std::memcpy(block.data, "kept", 4);  // the one page written before
    ASSERT_EQ(present_pages(block.data, mapped), 1u);
    populate_for_writing(block.data + kAt, c.given);
    // Every page wholly inside the block, beside the one written before it.
    const size_t inside = (kAt + c.given) / page - (kAt + page - 1) / page;
    EXPECT_EQ(present_pages(block.data, mapped), c.populated ? 1 + inside : 1u);
    EXPECT_EQ(std::memcmp(block.data, "kept", 4), 0);
    EXPECT_EQ(block.data[kAt + c.given / 2], 0);
  }
}

// The kernel's VmFlags of the mapping that holds `at` (/proc/self/smaps), empty when none.
std::string mapping_flags(const void* at) {
  const auto address = reinterpret_cast<uintptr_t>(at);
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return {};
  std::string flags;
  bool inside = false;
  char line[512];
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long first = 0, end = 0;
    if (std::sscanf(line, "%lx-%lx ", &first, &end) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
      inside = address >= first && address < end;
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      flags = line + 8;
      break;
    }
  }
  std::fclose(smaps);
  return flags;
}

#if defined(__GLIBC__)
// The huge pages asked for a block being written are withdrawn at the give-back: left
// asked, the kernel would fill every 2 MiB around a page still in use back to a whole
// huge page, making what was given back present again.
TEST(MallocReuse, TheGiveBackWithdrawsTheHugePagesAskedForABlock) {
  constexpr size_t kHuge = size_t{2} << 20;
  FreshBlock block(4 * kHuge);
  ASSERT_NE(block.data, MAP_FAILED);
  populate_for_writing(block.data, block.bytes);
  // The first whole huge page inside the mapping.
  char* huge = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block.data) + kHuge - 1) & ~(kHuge - 1));
  if (mapping_flags(huge).find(" hg") == std::string::npos) GTEST_SKIP() << "this kernel gives no huge pages";
  EXPECT_TRUE(give_back_freed_memory(true));
  const std::string flags = mapping_flags(huge);
  EXPECT_EQ(flags.find(" hg"), std::string::npos) << flags;
  EXPECT_NE(flags.find(" nh"), std::string::npos) << flags;
  EXPECT_EQ(block.data[kHuge + 5], 0) << "the content is left as it is";
}
#endif

}  // namespace
}  // namespace kelvo
