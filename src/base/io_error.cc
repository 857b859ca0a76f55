/*
 * Builds IoError values and reduces them to short code strings. An errno goes through from_errno,
 * which takes the kind from a table and the text from strerror_r; with_message and from_kind build
 * the same pair without asking the system. io_error_code works back from that pair: the message is
 * tried first, as a ready code and then as a disk-full text, and the kind decides only when the
 * message settles nothing. No state is kept between calls.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

namespace kelvo {
namespace {

// strerror_r comes in two shapes: the GNU one returns the text, the POSIX one
// fills the buffer and returns a status. These overloads accept either.
[[maybe_unused]] const char* strerror_text(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* strerror_text(int posix_status, const char* buffer) {
  return posix_status == 0 ? buffer : "Unknown error";
}

// ASCII lower-casing, plus the one non-ASCII character whose lower-case form is an
// ASCII letter on its own: U+212A KELVIN SIGN (E2 84 AA) becomes 'k'. That is all
// the lower-casing the disk-full search needs.
std::string lower_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The test i + 2 < text.size() keeps a sequence cut off at the end from being read past it;
    // its bytes are then copied as they are.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
        static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');
      // Together with the loop's own ++i this steps over all three bytes of the sign.
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Several kinds share one code: refused, reset, aborted and both unreachable kinds give
// connection_failed, while kinds not listed, such as not_connected or interrupted, give io_error.
std::string_view kind_code(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found: return "path_not_found";
    case IoErrorKind::permission_denied: return "permission_denied";
    case IoErrorKind::connection_refused:
    case IoErrorKind::connection_reset:
    case IoErrorKind::connection_aborted:
    case IoErrorKind::host_unreachable:
    case IoErrorKind::network_unreachable: return "connection_failed";
    case IoErrorKind::invalid_input: return "invalid_input";
    case IoErrorKind::invalid_data: return "invalid_data";
    case IoErrorKind::timed_out: return "timeout";
    case IoErrorKind::unsupported: return "not_supported";
    default: return "io_error";
  }
}

}  // namespace

IoError IoError::from_errno(int errnum) {
  char buffer[256] = {};
  // The return type of strerror_r picks the overload. The GNU form may return a text that lies
  // outside buffer, so the returned pointer must be used, not buffer itself.
  const char* text = strerror_text(::strerror_r(errnum, buffer, sizeof buffer), buffer);
  std::string message(text);
  message += " (os error ";
  message += std::to_string(errnum);
  message += ')';
  return IoError{io_error_kind_from_errno(errnum), std::move(message)};
}

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  return IoError{kind, std::move(message)};
}

IoError IoError::from_kind(IoErrorKind kind) {
  return IoError{kind, std::string(io_error_kind_description(kind))};
}

IoErrorKind io_error_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR: return IoErrorKind::not_found;
    case EACCES:
    case EPERM:
    case EROFS: return IoErrorKind::permission_denied;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::storage_full;
    case ETIMEDOUT: return IoErrorKind::timed_out;
    case ECONNREFUSED: return IoErrorKind::connection_refused;
    case ECONNRESET: return IoErrorKind::connection_reset;
    case ECONNABORTED: return IoErrorKind::connection_aborted;
    case EHOSTUNREACH: return IoErrorKind::host_unreachable;
    case ENETUNREACH: return IoErrorKind::network_unreachable;
    case EEXIST: return IoErrorKind::already_exists;
    case EINVAL: return IoErrorKind::invalid_input;
    // Where both names have the same value, as on Linux, a second case label would not compile, so
    // EOPNOTSUPP is listed only when it differs.
    case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS: return IoErrorKind::unsupported;
    case EINTR: return IoErrorKind::interrupted;
    default: return IoErrorKind::other;
  }
}

// Each description holds a space, so none of them is mistaken for an error code.
std::string_view io_error_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found: return "entity not found";
    case IoErrorKind::permission_denied: return "permission denied";
    case IoErrorKind::connection_refused: return "connection refused";
    case IoErrorKind::connection_reset: return "connection reset";
    case IoErrorKind::connection_aborted: return "connection aborted";
    case IoErrorKind::host_unreachable: return "host unreachable";
    case IoErrorKind::network_unreachable: return "network unreachable";
    case IoErrorKind::not_connected: return "not connected";
    case IoErrorKind::already_exists: return "entity already exists";
    case IoErrorKind::invalid_input: return "invalid input parameter";
    case IoErrorKind::invalid_data: return "invalid data";
    case IoErrorKind::timed_out: return "timed out";
    case IoErrorKind::unsupported: return "operation not supported";
    case IoErrorKind::interrupted: return "operation interrupted";
    case IoErrorKind::write_zero: return "write zero";
    case IoErrorKind::storage_full: return "no storage space";
    case IoErrorKind::unexpected_eof: return "unexpected end of file";
    case IoErrorKind::other: return "other error";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compiler
  // warnings can point out a new kind that lacks a description.
  return "other error";
}

bool is_error_code(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string io_error_code(const IoError& error) {
  // This test comes before the search, so the message "enospc" is returned as it stands, while "No
  // space left on device (os error 28)" has spaces, fails here and becomes disk_full below.
  if (is_error_code(error.message)) return error.message;
  const std::string lower = lower_for_search(error.message);
  // The needles must be lower case, since they are compared with lowered text.
  for (std::string_view needle : {"no space left", "disk full", "enospc"}) {
    if (lower.find(needle) != std::string::npos) return "disk_full";
  }
  return std::string(kind_code(error.kind));
}

}  // namespace kelvo
