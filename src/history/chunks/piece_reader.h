// Cutting content into pieces as it streams: each call gives the next piece and its
// bytes, holding at most one bounded window of the content in memory (4 MiB for fixed
// pieces, 32 MiB for content-defined ones). Content in
// memory is cut in place, without copying.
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
};

// The reader of `mode` over `source` (which must outlive it).
std::unique_ptr<PieceReader> make_piece_reader(ChunkingMode mode, ContentSource& source);

}  // namespace kelvo::history
