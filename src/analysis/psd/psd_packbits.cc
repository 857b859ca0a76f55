/*
 * Expands one run-length-coded row, checking each run against what is left of both spans before
 * any byte of it is written.
 */
#include "analysis/psd/psd_packbits.h"

#include <algorithm>

namespace kelvo::analysis::psd {

bool unpack_packbits_row(std::span<const uint8_t> input, std::span<uint8_t> row) {
  size_t in = 0;
  size_t out = 0;
  while (out < row.size()) {
    if (in >= input.size()) return false;
    const uint8_t header = input[in++];
    if (header < 128) {
      const size_t count = size_t(header) + 1;
      // Subtracting from the sizes cannot wrap, since in and out never pass them.
      if (count > input.size() - in || count > row.size() - out) return false;
      std::copy_n(input.data() + in, count, row.data() + out);
      in += count;
      out += count;
    } else if (header > 128) {
      // Header 255 gives 2 copies, 129 gives 128.
      const size_t count = 257 - size_t(header);
      if (in >= input.size() || count > row.size() - out) return false;
      std::fill_n(row.data() + out, count, input[in++]);
      out += count;
    }
  }
  return true;
}

}  // namespace kelvo::analysis::psd
