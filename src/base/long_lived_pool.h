// A home of their own for the small blocks of tables kept for the program's life (an
// entry and its key for every file a watcher knows: hundreds of thousands).
//
// Taken from the heap, such blocks land between the passing blocks of the work that
// created them (the first walk's captures); once that work ends, its freed memory lies
// in pieces between them, smaller than a page, that the allocator cannot give back
// (malloc_trim frees only whole free pages). Kept in mappings of their own, the tables
// leave the heap's freed memory whole, and cost no allocator header per block.
//
// A pool serves blocks of a size from runs of blocks of that size; a freed block is
// reused for one of the same size, and the mappings go back to the system only when the
// pool ends. So it suits tables that grow and seldom shrink. Not thread-safe: the
// table's own discipline (one thread, or its mutex) covers the pool too.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>

namespace kelvo {

class LongLivedPool final : public std::pmr::memory_resource {
 public:
  LongLivedPool();
  ~LongLivedPool() override;
  LongLivedPool(const LongLivedPool&) = delete;
  LongLivedPool& operator=(const LongLivedPool&) = delete;

  // The bytes of the mappings the pool holds now (what it costs, used or free).
  size_t mapped_bytes() const;

  // The same for every pool of the process together. Any thread.
  static size_t all_mapped_bytes();

 private:
  class Mappings;
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* block, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::unique_ptr<Mappings> mappings_;
  std::pmr::unsynchronized_pool_resource pool_;
};

}  // namespace kelvo
