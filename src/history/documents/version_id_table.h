// The versions of a list by their ids: an open-addressed table of positions, so that a
// long history's ids cost one allocation for the whole table and none of their own.
//
// The table refers to the list it was made for, whose versions must keep their ids
// while the table is used (the list may grow within what the table was made for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "history/records/local_history_version.h"

namespace kelvo::history {

class VersionIdTable {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // An empty table for up to versions.size() ids of `versions`.
  explicit VersionIdTable(const LocalHistoryVersions& versions)
      : VersionIdTable(versions, versions.size()) {}
  // An empty table for up to `most` ids of `versions`, which may grow up to that many
  // versions while the table is used.
  VersionIdTable(const LocalHistoryVersions& versions, size_t most) : versions_(versions) {
    size_t slots = 16;
    while (slots < most * 2) slots <<= 1;
    slots_.assign(slots, Slot{});
  }

  // The table reads the list it was made for at each call: never a temporary one.
  explicit VersionIdTable(LocalHistoryVersions&&) = delete;
  VersionIdTable(LocalHistoryVersions&&, size_t) = delete;

  // Adds versions[i] unless a version of its id is in already; the position of the
  // version of that id in the table (i when it was not).
  size_t add(size_t i) {
    const std::string_view id = versions_[i].id;
    const size_t hash = hash_of(id);
    const uint32_t tag = tag_of(hash);
    for (size_t s = start_of(hash);; s = next(s)) {
      if (slots_[s].at == kEmpty) {
        slots_[s] = Slot{static_cast<uint32_t>(i), tag};
        return i;
      }
      if (slots_[s].tag == tag && versions_[slots_[s].at].id == id) return slots_[s].at;
    }
  }

  // The position of the version with `id` in the table, or kNone.
  size_t find(std::string_view id) const {
    const size_t hash = hash_of(id);
    const uint32_t tag = tag_of(hash);
    for (size_t s = start_of(hash);; s = next(s)) {
      if (slots_[s].at == kEmpty) return kNone;
      if (slots_[s].tag == tag && versions_[slots_[s].at].id == id) return slots_[s].at;
    }
  }

  bool contains(std::string_view id) const { return find(id) != kNone; }

 private:
  // A position with the high bits of its id's hash: a probe passes over the slots of
  // other ids without reading their versions (a long list's records lie far apart).
  // A list has far fewer than 2^32 - 1 versions.
  static constexpr uint32_t kEmpty = static_cast<uint32_t>(-1);
  struct Slot {
    uint32_t at = kEmpty;
    uint32_t tag = 0;
  };

  static size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }
  static uint32_t tag_of(size_t hash) { return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32); }
  size_t start_of(size_t hash) const { return hash & (slots_.size() - 1); }
  size_t next(size_t s) const { return (s + 1) & (slots_.size() - 1); }

  const LocalHistoryVersions& versions_;  // read as it is at each call: it may grow
  std::vector<Slot> slots_;
};

}  // namespace kelvo::history
