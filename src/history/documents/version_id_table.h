// The versions of a list by their ids: an open-addressed table of positions, so that a
// long history's ids cost one allocation for the whole table and none of their own.
//
// The table refers to the list it was made for, which must neither move nor change its
// ids while the table is used.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "history/records/local_history_version.h"

namespace kelvo::history {

class VersionIdTable {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // An empty table for up to versions.size() ids of `versions`.
  explicit VersionIdTable(const std::vector<LocalHistoryVersion>& versions) : versions_(versions) {
    size_t slots = 16;
    while (slots < versions.size() * 2) slots <<= 1;
    slots_.assign(slots, kNone);
  }

  // Adds versions[i] unless a version of its id is in already; the position of the
  // version of that id in the table (i when it was not).
  size_t add(size_t i) {
    const std::string_view id = versions_[i].id;
    for (size_t s = start_of(id);; s = next(s)) {
      if (slots_[s] == kNone) {
        slots_[s] = i;
        return i;
      }
      if (versions_[slots_[s]].id == id) return slots_[s];
    }
  }

  // The position of the version with `id` in the table, or kNone.
  size_t find(std::string_view id) const {
    for (size_t s = start_of(id);; s = next(s)) {
      if (slots_[s] == kNone) return kNone;
      if (versions_[slots_[s]].id == id) return slots_[s];
    }
  }

  bool contains(std::string_view id) const { return find(id) != kNone; }

 private:
  size_t start_of(std::string_view id) const { return std::hash<std::string_view>{}(id) & (slots_.size() - 1); }
  size_t next(size_t s) const { return (s + 1) & (slots_.size() - 1); }

  const std::vector<LocalHistoryVersion>& versions_;
  std::vector<size_t> slots_;
};

}  // namespace kelvo::history
