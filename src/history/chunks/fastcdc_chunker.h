// Content-defined pieces: FastCDC in its 2020 form (a gear hash advanced two bytes per
// step, a harder mask before the average size and an easier one after it), minimum
// 512 KiB, average 4 MiB, maximum 16 MiB, normalisation level 1. The gear table and
// the masks are fastcdc_gear_table.h. A cut depends only on the content from the
// piece's start up to 16 MiB on, so pieces are the same whether the content is cut in
// memory or streamed through a window.
//
// These cut points are part of every stored history: changing anything here keeps old
// versions readable but stops new versions from sharing chunks with them. The golden
// test pins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "history/chunks/piece_reader.h"

namespace kelvo::history {

inline constexpr uint64_t kFastCdcMinBytes = 524288;
inline constexpr uint64_t kFastCdcAvgBytes = 4194304;
inline constexpr uint64_t kFastCdcMaxBytes = 16777216;

// The length of the piece that starts at `data`, given the `length` bytes that follow
// (all the rest of the content, or at least 16 MiB of it). Never 0 for length > 0,
// never above 16 MiB; the whole rest when it is 512 KiB or less.
size_t fastcdc_cut(const unsigned char* data, size_t length);

// The pieces of `content` (none when empty).
std::vector<Piece> fastcdc_split(std::string_view content);

// Streams FastCDC pieces through a window of at most 32 MiB.
std::unique_ptr<PieceReader> make_fastcdc_piece_reader(ContentSource& source);

}  // namespace kelvo::history
