// Fixed pieces: 4 MiB each from the start of the content, the last one shorter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "history/chunks/piece_reader.h"

namespace kelvo::history {

inline constexpr uint64_t kFixedPieceBytes = 4194304;

// The fixed pieces of content of `length` bytes (none for 0).
std::vector<Piece> fixed_split(uint64_t length);

// Streams fixed pieces. Each piece is filled completely across short reads of the
// source, so only the last piece can be shorter than 4 MiB.
std::unique_ptr<PieceReader> make_fixed_piece_reader(ContentSource& source);

}  // namespace kelvo::history
