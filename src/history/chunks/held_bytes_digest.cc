#include "history/chunks/held_bytes_digest.h"

#include <memory>

namespace kelvo::history {

void HeldBytesDigest::hash_held(uint64_t offset, std::string_view bytes, std::shared_ptr<const void> keep) {
  if (bytes.empty() || offset > covered_ || offset + bytes.size() <= covered_) return;
  const std::string_view fresh = bytes.substr(static_cast<size_t>(covered_ - offset));
  covered_ = offset + bytes.size();
  // `keep` is let go inside the job, before the job counts as done (drain).
  thread_.submit([this, fresh, keep = std::move(keep)]() mutable {
    hasher_.update(fresh);
    keep.reset();
  });
}

IoResult<std::string> HeldBytesDigest::finish() {
  drain();
  if (auto whole = source_.contiguous()) {
    if (covered_ < whole->size()) hasher_.update(whole->substr(covered_));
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
    hasher_.update(std::string_view(buffer.get(), *n));
    covered_ += *n;
  }
  return hasher_.final_hex();
}

}  // namespace kelvo::history
