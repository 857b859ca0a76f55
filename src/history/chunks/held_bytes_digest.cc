#include "history/chunks/held_bytes_digest.h"

#include <algorithm>
#include <memory>

namespace kelvo::history {

void HeldBytesDigest::keep_head(uint64_t bytes) {
  head_limit_ = bytes;
  head_.clear();
  // Reserved, not written: its pages are touched once, by the copy.
  head_.reserve(static_cast<size_t>(bytes));
}

void HeldBytesDigest::add(std::string_view fresh) {
  hasher_.update(fresh);
  // The blocks come in order without a gap, so the head so far ends where `fresh` starts.
  if (head_.size() < head_limit_) {
    head_.append(fresh.substr(0, static_cast<size_t>(std::min<uint64_t>(head_limit_ - head_.size(), fresh.size()))));
  }
}

void HeldBytesDigest::hash_held(uint64_t offset, std::string_view bytes, std::shared_ptr<const void> keep) {
  if (bytes.empty() || offset > covered_ || offset + bytes.size() <= covered_) return;
  const std::string_view fresh = bytes.substr(static_cast<size_t>(covered_ - offset));
  covered_ = offset + bytes.size();
  // `keep` is let go inside the job, before the job counts as done (drain).
  thread_.submit([this, fresh, keep = std::move(keep)]() mutable {
    add(fresh);
    keep.reset();
  });
}

IoResult<std::string> HeldBytesDigest::finish() {
  drain();
  if (auto whole = source_.contiguous()) {
    if (covered_ < whole->size()) add(whole->substr(covered_));
    covered_ = whole->size();
    return hasher_.final_hex();
  }
  constexpr size_t kBlock = 4u << 20;
  std::unique_ptr<char[]> buffer;
  while (true) {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kBlock);
    auto n = source_.read_at(covered_, buffer.get(), kBlock);
    if (!n.ok()) return std::move(n).take_failure();
    if (*n == 0) break;
    add(std::string_view(buffer.get(), *n));
    covered_ += *n;
  }
  return hasher_.final_hex();
}

}  // namespace kelvo::history
