// Content-defined pieces: FastCDC in its 2020 form (a gear hash advanced two bytes per
// step, a harder mask before the average size and an easier one after it),
// normalisation level 1, in two generations that share one gear table:
//   fastcdc_v1  minimum 512 KiB, average 4 MiB, maximum 16 MiB
//   fastcdc_v2  minimum 256 KiB, average 1 MiB, maximum 4 MiB
// The gear table and the masks are fastcdc_gear_table.h. A cut depends only on the
// content from the piece's start up to the generation's maximum on, so pieces are the
// same whether the content is cut in memory or streamed through a window.
//
// These cut points are part of every stored history: changing anything here keeps old
// versions readable but stops new versions from sharing chunks with them. The golden
// tests pin both generations.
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

inline constexpr uint64_t kFastCdcV2MinBytes = 262144;
inline constexpr uint64_t kFastCdcV2AvgBytes = 1048576;
inline constexpr uint64_t kFastCdcV2MaxBytes = 4194304;

// The length of the first generation's piece that starts at `data`, given the
// `length` bytes that follow (all the rest of the content, or at least 16 MiB of it).
// Never 0 for length > 0, never above 16 MiB; the whole rest when it is 512 KiB or
// less.
size_t fastcdc_cut(const unsigned char* data, size_t length);

// The same for the second generation: at least 4 MiB of the rest looked at, never
// above 4 MiB, the whole rest when it is 256 KiB or less.
size_t fastcdc_v2_cut(const unsigned char* data, size_t length);

// The pieces of `content` (none when empty), cut by the first generation, or by
// `mode`'s (fastcdc_v1 or fastcdc_v2).
std::vector<Piece> fastcdc_split(std::string_view content);
std::vector<Piece> fastcdc_split(std::string_view content, ChunkingMode mode);

// Streams pieces of `mode` (fastcdc_v1 or fastcdc_v2) through a window of 32 MiB.
std::unique_ptr<PieceReader> make_fastcdc_piece_reader(ContentSource& source,
                                                       ChunkingMode mode = ChunkingMode::fastcdc_v1);

}  // namespace kelvo::history
