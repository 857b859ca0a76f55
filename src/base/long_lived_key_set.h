// A set of keys kept for the program's life, one entry per file (hundreds of
// thousands), each key a group (shared by many: a folder, a drive) and a name within it.
//
// The group's text is held once, not in every key; each name's text is copied once into
// runs of text that only grow, with the entries and the hash table in a long-lived pool
// (base/long_lived_pool.h): none of it lies in the heap, between the passing blocks of
// the work that adds the keys. Keys are never removed. Not thread-safe: the owner's
// mutex covers it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/long_lived_pool.h"

namespace kelvo {

class LongLivedKeySet {
 public:
  LongLivedKeySet();
  ~LongLivedKeySet();
  LongLivedKeySet(const LongLivedKeySet&) = delete;
  LongLivedKeySet& operator=(const LongLivedKeySet&) = delete;

  // Whether (group, name) was inserted. Allocates nothing.
  bool contains(std::string_view group, std::string_view name) const;

  // Adds (group, name); nothing when it is there. Two keys are the same exactly when
  // both their group and their name are equal byte for byte.
  void insert(std::string_view group, std::string_view name);

  // The keys held.
  size_t size() const { return size_; }

  // The bytes of the pool's mappings (entries, tables and names' text together).
  size_t mapped_bytes() const { return pool_->mapped_bytes(); }

 private:
  struct Hash {
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Names = std::pmr::unordered_set<std::string_view, Hash>;

  std::unique_ptr<LongLivedPool> pool_;          // made first, ended last
  std::unique_ptr<std::pmr::monotonic_buffer_resource> text_;  // the names' text, from the pool
  std::map<std::string, Names, std::less<>> groups_;  // few: the group texts in the heap
  size_t size_ = 0;
};

}  // namespace kelvo
