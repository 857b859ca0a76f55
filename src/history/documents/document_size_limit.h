// The one size limit of a stored history document, shared by the writer and the
// loader. The writer never writes a document over the write limit: before a save, when
// the document would pass it, the oldest unprotected versions are pruned first
// (document_fit.h). The loader reads documents up to the read ceiling, well above it,
// so a document an older build wrote past the write limit is still read, never set
// aside; only one past the ceiling is moved aside unread.
#pragma once

#include <cstdint>

namespace kelvo::history {

// The most bytes a saved history.json may have (32 MiB).
inline constexpr uint64_t kLocalHistoryWriteMaxBytes = 33554432;
// The most bytes the loader reads (4 × the write limit); larger documents are moved
// aside unread.
inline constexpr uint64_t kLocalHistoryReadMaxBytes = 4 * kLocalHistoryWriteMaxBytes;

// The write limit in force: kLocalHistoryWriteMaxBytes unless a test set another.
uint64_t local_history_write_max_bytes();

// Sets the write limit in force for this process (0: back to kLocalHistoryWriteMaxBytes),
// so a test reaches it with few versions. The read ceiling does not change.
void local_history_set_write_max_bytes_for_testing(uint64_t bytes);

}  // namespace kelvo::history
