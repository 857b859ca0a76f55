// PackBits, the run-length coding of Photoshop's composite rows.
#pragma once

#include <cstdint>
#include <span>

namespace kelvo::analysis::psd {

// Decodes one row from `input` into exactly `row.size()` bytes: a header byte n of
// 0..127 copies the next n + 1 bytes, 128 does nothing, 129..255 repeats the next byte
// 257 - n times. The row is complete as soon as it is full; input left over is ignored.
// False when a run would pass the end of the input or of the row, or the input ends
// before the row is full.
bool unpack_packbits_row(std::span<const uint8_t> input, std::span<uint8_t> row);

}  // namespace kelvo::analysis::psd
