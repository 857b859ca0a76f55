// The connection test of one registered drive: probe it off the calling thread, store
// the verdict as the drive's status and record the outcome in the activity log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/io_lock.h"
#include "base/record_kit/fields.h"
#include "base/result.h"
#include "os/credentials/credential_backend.h"

namespace kelvo::webdav {

// What a test found.
struct ConnectionTestResult {
  bool ok = false;
  std::string status;                     // the drive's new status
  std::optional<std::string> error_code;  // the probe's code; none after a success

  bool operator==(const ConnectionTestResult&) const = default;
};

// Tests drive `drive_id` (trimmed and checked by the caller):
//  1. under the I/O lock, makes sure drives.json exists and copies the drive with
//     exactly this id ("drive_not_found" when none; a broken lock "io_error"; a
//     registry failure its code);
//  2. without the lock, runs test_connection_probe on the runtime's blocking pool and
//     waits for it (work that fails or never runs counts as "io_error");
//  3. under the lock again, re-reads the registry for the previous status, stores the
//     new one (drive_status_for_error) with set_drive_status, and appends
//     "drive.status" when the status changed or the drive is gone, then
//     "drive.test.ok" or "drive.test.fail". Failures in this step are ignored, and
//     with a broken lock it is skipped.
// Every failure of the probe is an answer (ok false), not an error.
Result<ConnectionTestResult> test_connection(const std::filesystem::path& root, IoLock& io_lock,
                                             std::shared_ptr<CredentialBackend> credentials,
                                             std::string_view drive_id);

// Changes the password of WebDAV drive `drive_id` (trimmed and checked by the caller)
// only when the drive can be reached with it: the password (trimmed) is checked first
// ("missing_password" when blank, "invalid_input" over 8192 bytes), the drive copied as
// in test_connection ("invalid_drive_type" for a drive of another type), then probed with
// the new password on the blocking pool without the lock. A probe that fails is an
// answer (ok false, the drive's status as it was, the probe's code) and nothing is
// stored or recorded: the old password stays. A probe that succeeds stores the password
// in the credential store (its code when the store refuses, e.g. "keychain_error"),
// then records the verdict as test_connection does (reason "change_password"). The
// password is never logged or written anywhere else.
Result<ConnectionTestResult> change_drive_password(const std::filesystem::path& root, IoLock& io_lock,
                                                   std::shared_ptr<CredentialBackend> credentials,
                                                   std::string_view drive_id, const std::string& password);

}  // namespace kelvo::webdav

namespace kelvo::kit {

template <>
struct RecordSpec<webdav::ConnectionTestResult> {
  using R = webdav::ConnectionTestResult;
  static constexpr std::string_view name = "ConnectionTestResult";
  static constexpr auto fields = std::tuple{
      field("ok", &R::ok).required(),
      field("status", &R::status).required(),
      field("errorCode", &R::error_code).optional(),
  };
};

}  // namespace kelvo::kit
