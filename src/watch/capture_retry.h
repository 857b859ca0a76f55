// When the local watcher tries a failed capture again: only a failure that passes by
// itself (the disk momentarily full, a busy file or lock, a lock that timed out, an
// interrupted call), at most kCaptureRetryLimit times, each after a longer pause.
// Every other failure is final until the file changes again.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/io_error.h"

namespace kelvo::watch {

inline constexpr uint8_t kCaptureRetryLimit = 3;

// True for a failure worth trying again: kinds storage_full, timed_out and
// interrupted; the codes "disk_full" and "timeout"; an operating-system error whose
// number is EBUSY, EAGAIN, ETXTBSY, ENOLCK, EDEADLK, EINTR, ENOSPC, EDQUOT or ETIMEDOUT.
bool capture_error_is_transient(const IoError& error);

// The pause before retry number `failures` (1 for the first): 4 s, 8 s, 16 s, ...
std::chrono::milliseconds capture_retry_delay(uint8_t failures);

}  // namespace kelvo::watch
