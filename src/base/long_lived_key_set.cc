/*
 * Keeps each name as a view of bytes copied into text_, so the caller's strings need not outlive
 * insert.
 */
#include "base/long_lived_key_set.h"

#include <cstring>

namespace kelvo {

LongLivedKeySet::LongLivedKeySet()
    : pool_(std::make_unique<LongLivedPool>()),
      text_(std::make_unique<std::pmr::monotonic_buffer_resource>(size_t{16} << 10, pool_.get())) {}

LongLivedKeySet::~LongLivedKeySet() {
  groups_.clear();  // the tables go back to the pool before it ends
  text_.reset();
}

bool LongLivedKeySet::contains(std::string_view group, std::string_view name) const {
  const auto found = groups_.find(group);
  return found != groups_.end() && found->second.contains(name);
}

void LongLivedKeySet::insert(std::string_view group, std::string_view name) {
  auto found = groups_.find(group);
  if (found == groups_.end()) found = groups_.emplace(std::string(group), Names(pool_.get())).first;
  Names& names = found->second;
  // Checked before copying, because the monotonic resource does not reclaim single allocations: a
  // duplicate's text would stay until the set ends.
  if (names.contains(name)) return;
  // An empty name still takes one byte, and the copy is skipped.
  char* text = static_cast<char*>(text_->allocate(name.empty() ? 1 : name.size(), 1));
  if (!name.empty()) std::memcpy(text, name.data(), name.size());
  names.insert(std::string_view(text, name.size()));
  ++size_;
}

}  // namespace kelvo
