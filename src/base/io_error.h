// I/O errors and their mapping to the system's error codes.
//
// An IoError is the failure of a file, folder, socket or process operation: a kind
// and a message. Errors from the operating system carry "<description> (os error N)";
// errors the program makes to report a failure of its own carry an error code as
// their message ("invalid_json", "file_too_large", ...), which `io_error_code`
// passes through unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo {

enum class IoErrorKind {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  connection_aborted,
  host_unreachable,
  network_unreachable,
  not_connected,
  already_exists,
  invalid_input,
  invalid_data,
  timed_out,
  unsupported,
  interrupted,
  write_zero,
  storage_full,
  unexpected_eof,
  other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;

  // An error of the operating system: the kind from the errno table of the project's
  // conventions, the message "<strerror text> (os error N)".
  static IoError from_errno(int errnum);
  // An error the program makes with its own message (usually an error code).
  static IoError with_message(IoErrorKind kind, std::string message);
  // An error made from a kind alone; its message is a short description of the kind.
  static IoError from_kind(IoErrorKind kind);
};

template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<void, IoError>;

// The kind an errno value belongs to (ENOENT -> not_found, ENOSPC -> storage_full, ...).
IoErrorKind io_error_kind_from_errno(int errnum);

// A short description of a kind ("entity not found", "permission denied", ...).
std::string_view io_error_kind_description(IoErrorKind kind);

// True when `text` is an error code: 1 to 64 characters, each a-z, 0-9 or '_'.
bool is_error_code(std::string_view text);

// The error code of an I/O error. Never fails:
//  1. a message that already is an error code is returned unchanged;
//  2. a message holding "no space left", "disk full" or "enospc" (any case) is "disk_full";
//  3. otherwise the code of the kind ("path_not_found", "permission_denied", ...).
std::string io_error_code(const IoError& error);

}  // namespace kelvo
