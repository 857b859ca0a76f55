// Reading a stretch of an open file by its offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo {

// Reads up to `cap` bytes of the open file `fd` from `offset` into `out` (fewer when the
// file ends first; a read cut short by a signal is taken up again). False on a read
// error (`out` then holds what was read).
bool pread_up_to(int fd, std::string& out, uint64_t offset, size_t cap);

}  // namespace kelvo
