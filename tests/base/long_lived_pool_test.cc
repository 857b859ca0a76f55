#include "base/long_lived_pool.h"
#include "base/long_lived_key_set.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory_resource>
#include <string>
#include <unordered_map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvo {
namespace {

using Table = std::pmr::unordered_map<std::pmr::string, long>;

// A key as a watcher's table holds one: past the short-string buffer, so it is a block.
std::string file_key(int i) { return "drive_local_1797708600428::set" + std::to_string(i / 100) + "/note" + std::to_string(i) + ".txt"; }

void fill(Table& table, int count) {
  for (int i = 0; i < count; ++i) table.try_emplace(std::pmr::string(file_key(i), table.get_allocator()), i);
}

#if defined(__GLIBC__)
// The table's entries, keys and bucket array all live in the pool's mappings: the heap
// does not grow with the table.
TEST(LongLivedPool, TableEntriesStayOutOfTheHeap) {
  LongLivedPool pool;
  const size_t heap_before = mallinfo2().uordblks;
  {
    Table table(&pool);
    fill(table, 20000);
    ASSERT_EQ(table.size(), 20000u);
    EXPECT_EQ(table.find(std::pmr::string(file_key(12345), &pool))->second, 12345);
    // Some 20 000 x (node + key) bytes, in mappings.
    EXPECT_GT(pool.mapped_bytes(), size_t{20000} * 100);
    EXPECT_LT(mallinfo2().uordblks, heap_before + (size_t{64} << 10));
  }
}
#endif

// Freed entries are reused for new ones of the same sizes: a table emptied and filled
// again holds no more mappings than it did.
TEST(LongLivedPool, FreedBlocksAreReused) {
  LongLivedPool pool;
  Table table(&pool);
  fill(table, 5000);
  const size_t mapped = pool.mapped_bytes();
  for (int round = 0; round < 3; ++round) {
    table.clear();
    fill(table, 5000);
  }
  EXPECT_LE(pool.mapped_bytes(), mapped);
  EXPECT_EQ(table.size(), 5000u);
  EXPECT_GE(LongLivedPool::all_mapped_bytes(), pool.mapped_bytes());
}

// A block too large for the pool's runs is a mapping of its own, given back when freed.
TEST(LongLivedPool, LargeBlocksAreMappingsGivenBack) {
  LongLivedPool pool;
  const size_t before = pool.mapped_bytes();
  void* block = pool.allocate(size_t{1} << 20, alignof(std::max_align_t));
  EXPECT_GE(pool.mapped_bytes(), before + (size_t{1} << 20));
  static_cast<char*>(block)[(size_t{1} << 20) - 1] = 1;
  pool.deallocate(block, size_t{1} << 20, alignof(std::max_align_t));
  // The pool's list of its large blocks may keep a page of its own.
  EXPECT_LE(pool.mapped_bytes(), before + 4096);
}

using namespace std::string_literals;

// A key is its group and its name, both compared byte for byte: the same name in
// another group, a group that is the prefix of another, a name split differently
// between group and name, and a NUL inside either are all other keys.
TEST(LongLivedKeySet, AKeyIsItsGroupAndNameExactly) {
  LongLivedKeySet set;
  const std::string group = "root\0History/local/d1"s;
  set.insert(group, "set1__note1.txt");
  set.insert("root", "");
  struct Case {
    std::string group, name;
    bool held;
  };
  const Case cases[] = {
      {group, "set1__note1.txt", true},
      {group, "set1__note1.tx", false},
      {group, "Set1__note1.txt", false},
      {"root\0History/local/d"s, "1set1__note1.txt", false},
      {"root\0History/local/d2"s, "set1__note1.txt", false},
      {"root\0History/local/d1x"s, "set1__note1.txt", false},
      {"root History/local/d1", "set1__note1.txt", false},
      {"root", "set1__note1.txt", false},
      {"root", "", true},
      {"root\0"s, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group + "|" + c.name);
    EXPECT_EQ(set.contains(c.group, c.name), c.held);
  }
  EXPECT_EQ(set.size(), 2u);
  set.insert(group, "set1__note1.txt");
  EXPECT_EQ(set.size(), 2u) << "a key inserted again is one key";
}

#if defined(__GLIBC__)
// A table of 100 000 keys, as a folder of 100 000 files leaves it: its entries and their
// names lie in the pool's mappings, the heap does not grow with it, and each key costs
// well under the 300 bytes a heap set of whole path texts spent.
TEST(LongLivedKeySet, ManyKeysStayOutOfTheHeapAndCostLittle) {
  constexpr int kKeys = 100000;
  const size_t heap_before = mallinfo2().uordblks;
  LongLivedKeySet set;
  const std::string group = "/home/u/.local/share/app/KELVO\0History/local/drive_local_1797717631358"s;
  for (int i = 0; i < kKeys; ++i) {
    set.insert(group,
               "set" + std::to_string(i / 100) + "__note" + std::to_string(i) + ".txt");
  }
  EXPECT_EQ(set.size(), size_t{kKeys});
  EXPECT_TRUE(set.contains(group, "set987__note98765.txt"));
  EXPECT_FALSE(set.contains(group, "set987__note98765.tx"));
  EXPECT_LT(mallinfo2().uordblks, heap_before + (size_t{64} << 10));
  EXPECT_LT(set.mapped_bytes(), size_t{kKeys} * 120);
}
#endif

}  // namespace
}  // namespace kelvo
