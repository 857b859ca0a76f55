/*
 * Sends both FastCDC modes to one content-defined reader, told which of the two to use, and every
 * other mode to the fixed reader.
 */
#include "history/chunks/piece_reader.h"

#include "history/chunks/fastcdc_chunker.h"
#include "history/chunks/fixed_chunker.h"

namespace kelvo::history {

std::unique_ptr<PieceReader> make_piece_reader(ChunkingMode mode, ContentSource& source) {
  if (mode == ChunkingMode::fastcdc_v1 || mode == ChunkingMode::fastcdc_v2) return make_fastcdc_piece_reader(source, mode);
  return make_fixed_piece_reader(source);
}

}  // namespace kelvo::history
