#include "base/long_lived_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace kelvo {

namespace {
std::atomic<size_t> g_all_mapped{0};
}  // namespace

// The pool's upstream: every request a mapping of its own, unmapped when given back.
// The pool asks it for runs of blocks (growing as a size is used more) and for the
// blocks too large for its runs (a hash table's bucket array).
class LongLivedPool::Mappings final : public std::pmr::memory_resource {
 public:
  size_t mapped_bytes() const { return mapped_; }

 private:
  static size_t page_size() {
    static const size_t page = [] {
      const long size = ::sysconf(_SC_PAGESIZE);
      return size > 0 ? static_cast<size_t>(size) : size_t{4096};
    }();
    return page;
  }
  static size_t rounded(size_t bytes) { return (bytes + page_size() - 1) & ~(page_size() - 1); }

  void* do_allocate(size_t bytes, size_t alignment) override {
    if (alignment > page_size()) throw std::bad_alloc();
    const size_t length = rounded(bytes == 0 ? 1 : bytes);
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    mapped_ += length;
    g_all_mapped.fetch_add(length, std::memory_order_relaxed);
    return block;
  }
  void do_deallocate(void* block, size_t bytes, size_t /*alignment*/) override {
    const size_t length = rounded(bytes == 0 ? 1 : bytes);
    (void)::munmap(block, length);
    mapped_ -= length;
    g_all_mapped.fetch_sub(length, std::memory_order_relaxed);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  size_t mapped_ = 0;
};

namespace {

// Runs of up to 1 024 blocks (a run of 128-byte blocks is 128 KiB, a few dozen
// mappings for 100 000 entries); blocks over 4 KiB are mappings of their own.
std::pmr::pool_options long_lived_options() {
  std::pmr::pool_options options;
  options.max_blocks_per_chunk = 1024;
  options.largest_required_pool_block = 4096;
  return options;
}

}  // namespace

LongLivedPool::LongLivedPool()
    : mappings_(std::make_unique<Mappings>()), pool_(long_lived_options(), mappings_.get()) {}

LongLivedPool::~LongLivedPool() { pool_.release(); }

size_t LongLivedPool::mapped_bytes() const { return mappings_->mapped_bytes(); }

size_t LongLivedPool::all_mapped_bytes() { return g_all_mapped.load(std::memory_order_relaxed); }

void* LongLivedPool::do_allocate(size_t bytes, size_t alignment) { return pool_.allocate(bytes, alignment); }

void LongLivedPool::do_deallocate(void* block, size_t bytes, size_t alignment) {
  pool_.deallocate(block, bytes, alignment);
}

}  // namespace kelvo
