/*
 * Sorts failed captures by whether another try can help, and says how long to wait before it. Both
 * tests look at the error's kind, then its code, and last at the errno that os_error_number reads
 * from the end of the message, where -1 matches no case.
 */
#include "watch/capture_retry.h"

#include <cerrno>
#include <charconv>
#include <string_view>

namespace kelvo::watch {

namespace {

// The N of a message ending in "(os error N)", or -1.
int os_error_number(std::string_view message) {
  constexpr std::string_view kOpen = "(os error ";
  if (message.empty() || message.back() != ')') return -1;
  const size_t at = message.rfind(kOpen);
  if (at == std::string_view::npos) return -1;
  // In "x (os error 28)" the opening is at 2, so the digits start at 12 and their length is 15 - 1
  // - 2 - 10 = 2.
  const std::string_view digits = message.substr(at + kOpen.size(), message.size() - 1 - at - kOpen.size());
  int number = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars stops at the first character that is no digit, so without the end check "28x" would
  // pass as 28.
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return number;
}

}  // namespace

bool capture_error_is_transient(const IoError& error) {
  switch (error.kind) {
    case IoErrorKind::storage_full:
    case IoErrorKind::timed_out:
    case IoErrorKind::interrupted: return true;
    default: break;
  }
  const std::string code = io_error_code(error);
  if (code == "disk_full" || code == "timeout") return true;
  switch (os_error_number(error.message)) {
    case EBUSY:
    case EAGAIN:
    case ETXTBSY:
    case ENOLCK:
    case EDEADLK:
    case EINTR:
    case ENOSPC:
    case EDQUOT:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

bool capture_error_is_history_side(const IoError& error) {
  if (error.kind == IoErrorKind::permission_denied || error.kind == IoErrorKind::not_found) return true;
  if (io_error_code(error) == "history_folder_unavailable") return true;
  switch (os_error_number(error.message)) {
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENXIO: return true;
    default: return false;
  }
}

std::chrono::milliseconds capture_retry_delay(uint8_t failures) {
  const unsigned shift = failures == 0 ? 0 : failures - 1u;
  // Capping the shift at 8 keeps it in range for any count: 7 failures give 256 s, while 8 would
  // give 512 s and are cut to 300 s. A count of 0 waits as long as 1.
  const std::chrono::milliseconds delay = std::chrono::milliseconds(4000) * (1u << (shift > 8 ? 8 : shift));
  return delay < kCaptureRetryMaxDelay ? delay : kCaptureRetryMaxDelay;
}

}  // namespace kelvo::watch
