// The SHA-256 of a content computed from bytes a reader already holds (the buffers a
// chunk plan hashes its pieces from), so a store that cuts the content once also names
// it without a read of its own. Blocks are handed over in the content's order: each one
// that reaches past the hashed part without leaving a gap adds its bytes not hashed yet
// (a second pass over the content picks up where the first stopped), any other is
// ignored. The hash is therefore of the very bytes the reader was handed; `finish`
// reads and hashes what no block covered. It can keep a copy of the content's head as
// it hashes it, so a caller that also needs the head (the capture's analysis) does not
// read the file again for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/sha256.h"
#include "history/chunks/chunk_workers.h"
#include "history/chunks/content_source.h"

namespace kelvo::history {

class HeldBytesDigest {
 public:
  explicit HeldBytesDigest(ContentSource& source) : source_(source), thread_(1) {}
  HeldBytesDigest(const HeldBytesDigest&) = delete;
  HeldBytesDigest& operator=(const HeldBytesDigest&) = delete;

  // Hands over `bytes`, the content at `offset`, from one thread in the content's order.
  // They are hashed on a thread of their own; `keep` (which may be empty) is held until
  // then, and the bytes must stay unchanged while it is held.
  void hash_held(uint64_t offset, std::string_view bytes, std::shared_ptr<const void> keep);

  // Waits until every block handed over is hashed (and its `keep` let go).
  void drain() { thread_.wait_idle(); }

  // The SHA-256 of the whole content as 64 lower-case hex characters: the blocks handed
  // over, then the rest read from the source; the read error when the rest cannot be
  // read. Once only.
  IoResult<std::string> finish();

  // How many bytes from the start have been handed over to be hashed.
  uint64_t covered_bytes() const { return covered_; }

  // Keeps a copy of the content's first `bytes` bytes (fewer when the content is
  // shorter), taken from the very bytes hashed. Called before the first block.
  void keep_head(uint64_t bytes);

  // Once finish() has succeeded: the head kept (empty when none was asked for). The
  // content's first bytes, exactly as hashed.
  std::string take_head() { return std::move(head_); }

 private:
  // Hashes `fresh`, the bytes right after those hashed so far, and keeps its share of the head.
  void add(std::string_view fresh);

  ContentSource& source_;
  Sha256 hasher_;
  uint64_t covered_ = 0;
  uint64_t head_limit_ = 0;
  std::string head_;  // filled on the hashing thread, in order
  detail::ChunkWorkers thread_;  // one thread: the blocks are hashed in the order given
};

}  // namespace kelvo::history
