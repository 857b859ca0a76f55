// When the watchers try a failed capture again: only a failure that passes by itself
// (the disk or quota full, a busy file or lock, a lock that timed out, an interrupted
// call), each time after a longer pause, never longer than kCaptureRetryMaxDelay. The
// local watcher keeps such a save pending until it is recorded (or the file changes);
// the opened-copy pass gives up after kCaptureRetryLimit retries. Every other failure
// is final until the file changes again.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/io_error.h"

namespace kelvo::watch {

// The opened-copy pass's number of retries of one save.
inline constexpr uint8_t kCaptureRetryLimit = 3;
// The longest pause between two tries of one save.
inline constexpr std::chrono::milliseconds kCaptureRetryMaxDelay{300'000};

// True for a failure worth trying again: kinds storage_full, timed_out and
// interrupted; the codes "disk_full" and "timeout"; an operating-system error whose
// number is EBUSY, EAGAIN, ETXTBSY, ENOLCK, EDEADLK, EINTR, ENOSPC, EDQUOT or ETIMEDOUT.
bool capture_error_is_transient(const IoError& error);

// True for a failure that, when the file itself can be read, lies on the history
// side and passes once the history folder is mended (made writable or readable again,
// remounted, back in place): kinds permission_denied and not_found; the code
// "history_folder_unavailable"; an operating-system error whose number is EROFS,
// EACCES, EPERM, EIO, ENOENT, ENOTDIR, ESTALE or ENXIO. The local watcher keeps such
// a save pending and tries it again on the back-off, as it does a full disk.
bool capture_error_is_history_side(const IoError& error);

// The pause before retry number `failures` (1 for the first): 4 s, 8 s, 16 s, ...,
// doubling up to kCaptureRetryMaxDelay (5 minutes) and staying there.
std::chrono::milliseconds capture_retry_delay(uint8_t failures);

}  // namespace kelvo::watch
