// Cutting content into pieces as it streams: each call gives the next piece and its
// bytes, holding at most one bounded window of the content in memory (4 MiB for fixed
// pieces, 32 MiB for content-defined ones). Content in
// memory is cut in place, without copying; a content-defined reader of a file can keep
// the bytes of its pieces for a caller that hands them on (hold_last).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/io_error.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"

namespace kelvo::history {

// A piece of content: where it starts and how long it is.
struct Piece {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const Piece&) const = default;
};

class PieceReader {
 public:
  virtual ~PieceReader() = default;
  // The next piece and a view of its bytes, valid until the next call; false at the
  // end of the content. A read error of the source is returned.
  virtual IoResult<bool> next(Piece& piece, std::string_view& bytes) = 0;

  // Keeps the bytes of the piece `next` last gave unchanged until the handle returned
  // is let go (on any thread), so a caller can hand them on without a copy; the reader
  // waits for that before it reuses their memory. Empty when the reader cannot: the
  // bytes are then valid only until the next call.
  virtual std::shared_ptr<const void> hold_last() { return nullptr; }
};

// The reader of `mode` over `source` (which must outlive it).
std::unique_ptr<PieceReader> make_piece_reader(ChunkingMode mode, ContentSource& source);

}  // namespace kelvo::history
