/*
 * Tests how an IoError becomes a short error code and how errors are built from an errno, a kind
 * or a message. The expected results show an order of precedence in io_error_code: a message that
 * is itself a code is returned as it stands, then a disk-full text gives "disk_full", and
 * otherwise the kind decides. The tables therefore pair kinds with messages that do and do not
 * trigger the earlier steps, and the from_errno and from_kind tests run their results through the
 * same function.
 */
#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kelvo {
namespace {

struct CodeCase {
  // Becomes the test's name suffix, so it must be unique in the list and hold only characters
  // GoogleTest accepts in a name.
  const char* name;
  IoErrorKind kind;
  std::string message;
  const char* code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in CodeCase's namespace;
// failures then show the name and message instead of raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name << " \"" << c.message << "\""; }

class IoErrorCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(IoErrorCodeTest, MapsToCode) {
  const CodeCase& c = GetParam();
  EXPECT_EQ(io_error_code(IoError{c.kind, c.message}), c.code);
}

// 65 code characters.
const std::string k65 = std::string(55, 'k') + "0123456789";

// The first rows settle precedence. "enospc" is a valid code and returns unchanged, while "write
// failed: ENOSPC" has spaces and capitals, so its text is searched and gives "disk_full". The
// Kelvin sign U+212A lower-cases to a plain k, which takes more than ASCII lower-casing. "Quota
// exceeded" matches no disk-full text, so even storage_full ends as "io_error". The later rows use
// "x y", which is neither a code nor a disk-full text, to leave the choice to the kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, IoErrorCodeTest,
    ::testing::Values(
        CodeCase{"OwnCodePassesThrough", IoErrorKind::invalid_data, "invalid_json", "invalid_json"},
        CodeCase{"CodeWinsOverDiskFullText", IoErrorKind::other, "enospc", "enospc"},
        CodeCase{"DiskFullText", IoErrorKind::other, "Disk full while writing", "disk_full"},
        CodeCase{"NoSpaceLeft", IoErrorKind::other, "No space left on device (os error 28)",
                 "disk_full"},
        CodeCase{"EnospcInsideText", IoErrorKind::other, "write failed: ENOSPC", "disk_full"},
        CodeCase{"KelvinSignLowerCases", IoErrorKind::other, "DIS\u212A FULL", "disk_full"},
        CodeCase{"SixtyFiveCharsIsNoCode", IoErrorKind::not_found, k65, "path_not_found"},
        CodeCase{"EmptyMessageUsesKind", IoErrorKind::permission_denied, "", "permission_denied"},
        CodeCase{"CapitalsAreNoCode", IoErrorKind::invalid_data, "Invalid_JSON", "invalid_data"},
        CodeCase{"StorageFullWithoutTextIsIoError", IoErrorKind::storage_full, "Quota exceeded", "io_error"},
        CodeCase{"Refused", IoErrorKind::connection_refused, "x y", "connection_failed"},
        CodeCase{"Reset", IoErrorKind::connection_reset, "x y", "connection_failed"},
        CodeCase{"Aborted", IoErrorKind::connection_aborted, "x y", "connection_failed"},
        CodeCase{"HostUnreachable", IoErrorKind::host_unreachable, "x y", "connection_failed"},
        CodeCase{"NetUnreachable", IoErrorKind::network_unreachable, "x y", "connection_failed"},
        CodeCase{"InvalidInput", IoErrorKind::invalid_input, "x y", "invalid_input"},
        CodeCase{"TimedOut", IoErrorKind::timed_out, "x y", "timeout"},
        CodeCase{"Unsupported", IoErrorKind::unsupported, "x y", "not_supported"},
        CodeCase{"Interrupted", IoErrorKind::interrupted, "x y", "io_error"},
        CodeCase{"AlreadyExists", IoErrorKind::already_exists, "x y", "io_error"},
        CodeCase{"WriteZero", IoErrorKind::write_zero, "failed to write whole buffer",
                 "io_error"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sixty-four code characters are still a code and pass through unchanged.
TEST(IoErrorCode, SixtyFourCodeCharactersPassThrough) {
  // Dropping the first of the 65 characters leaves 64, the longest length accepted, so the two
  // checks below sit on either side of the limit.
  const std::string k64 = k65.substr(1);
  EXPECT_TRUE(is_error_code(k64));
  EXPECT_FALSE(is_error_code(k65));
  EXPECT_EQ(io_error_code(IoError{IoErrorKind::not_found, k64}), k64);
}

struct ErrnoCase {
  int errnum;
  IoErrorKind kind;
  const char* code;  // with the system's own message
};

TEST(IoErrorFromErrno, KindMessageAndCode) {
  // ENOSPC and EDQUOT share the kind storage_full but differ in code, because only the system text
  // for ENOSPC reads as disk full. On Linux ENOTSUP and EOPNOTSUPP are the same number, so those
  // two rows repeat one case.
  const ErrnoCase cases[] = {
      {ENOENT, IoErrorKind::not_found, "path_not_found"},
      {ENOTDIR, IoErrorKind::not_found, "path_not_found"},
      {EACCES, IoErrorKind::permission_denied, "permission_denied"},
      {EPERM, IoErrorKind::permission_denied, "permission_denied"},
      {EROFS, IoErrorKind::permission_denied, "permission_denied"},
      {ENOSPC, IoErrorKind::storage_full, "disk_full"},
      {EDQUOT, IoErrorKind::storage_full, "io_error"},
      {ETIMEDOUT, IoErrorKind::timed_out, "timeout"},
      {ECONNREFUSED, IoErrorKind::connection_refused, "connection_failed"},
      {ECONNRESET, IoErrorKind::connection_reset, "connection_failed"},
      {ECONNABORTED, IoErrorKind::connection_aborted, "connection_failed"},
      {EHOSTUNREACH, IoErrorKind::host_unreachable, "connection_failed"},
      {ENETUNREACH, IoErrorKind::network_unreachable, "connection_failed"},
      {EEXIST, IoErrorKind::already_exists, "io_error"},
      {EINVAL, IoErrorKind::invalid_input, "invalid_input"},
      {ENOTSUP, IoErrorKind::unsupported, "not_supported"},
      {EOPNOTSUPP, IoErrorKind::unsupported, "not_supported"},
      {ENOSYS, IoErrorKind::unsupported, "not_supported"},
      {EINTR, IoErrorKind::interrupted, "io_error"},
      {EIO, IoErrorKind::other, "io_error"},
  };
  for (const ErrnoCase& c : cases) {
    SCOPED_TRACE(c.errnum);
    const IoError e = IoError::from_errno(c.errnum);
    EXPECT_EQ(e.kind, c.kind);
    // The number at the end keeps the errno readable in the message; its spaces and parentheses
    // also keep the whole text from passing as a code.
    EXPECT_TRUE(e.message.ends_with(" (os error " + std::to_string(c.errnum) + ")")) << e.message;
    EXPECT_EQ(io_error_code(e), c.code) << e.message;
  }
}

TEST(IoErrorFromErrno, DiskFullMessageOfTheSystem) {
  const IoError e = IoError::from_errno(ENOSPC);
  // Pins the exact wording, since the disk-full result rests on this text and not on the kind:
  // storage_full alone would give "io_error".
  EXPECT_EQ(e.message, "No space left on device (os error 28)");
  EXPECT_EQ(io_error_code(e), "disk_full");
}

// An error made from a kind alone reports that kind's code: no description is
// mistaken for an error code or for a disk-full text.
TEST(IoErrorFromKind, EveryKindGivesItsKindsCode) {
  // not_connected gives "io_error", unlike the other connection kinds. The storage_full row would
  // turn into "disk_full" if its description contained a disk-full text.
  const std::pair<IoErrorKind, const char*> cases[] = {
      {IoErrorKind::not_found, "path_not_found"},
      {IoErrorKind::permission_denied, "permission_denied"},
      {IoErrorKind::connection_refused, "connection_failed"},
      {IoErrorKind::connection_reset, "connection_failed"},
      {IoErrorKind::connection_aborted, "connection_failed"},
      {IoErrorKind::host_unreachable, "connection_failed"},
      {IoErrorKind::network_unreachable, "connection_failed"},
      {IoErrorKind::not_connected, "io_error"},
      {IoErrorKind::already_exists, "io_error"},
      {IoErrorKind::invalid_input, "invalid_input"},
      {IoErrorKind::invalid_data, "invalid_data"},
      {IoErrorKind::timed_out, "timeout"},
      {IoErrorKind::unsupported, "not_supported"},
      {IoErrorKind::interrupted, "io_error"},
      {IoErrorKind::write_zero, "io_error"},
      {IoErrorKind::storage_full, "io_error"},
      {IoErrorKind::unexpected_eof, "io_error"},
      {IoErrorKind::other, "io_error"},
  };
  for (const auto& [kind, code] : cases) {
    const IoError e = IoError::from_kind(kind);
    EXPECT_EQ(e.kind, kind);
    // An empty message also falls back to the kind's code, so the code check alone would not
    // notice a missing description.
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(io_error_code(e), code) << e.message;
  }
}

TEST(IoErrorWithMessage, KeepsKindAndMessage) {
  const IoError e = IoError::with_message(IoErrorKind::invalid_data, "file_too_large");
  EXPECT_EQ(e.kind, IoErrorKind::invalid_data);
  // The message is a valid code, so it wins over the "invalid_data" that the kind would give.
  EXPECT_EQ(io_error_code(e), "file_too_large");
}

TEST(IsErrorCode, Forms) {
  // Covers lower-case letters, digits and underscores on the accepted side; the empty string, a
  // capital, a hyphen, a space and the two UTF-8 bytes of an accented letter are each refused.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},        {"disk_full", true}, {"x9_", true},       {"", false},
      {"Disk_full", false}, {"disk-full", false}, {"disk full", false}, {"caf\xC3\xA9", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_error_code(text), expected) << text;
}

}  // namespace
}  // namespace kelvo
