/*
 * Runs a drive's connection test and its password change, both in the same pattern: copy the drive
 * under the I/O lock, probe it on the blocking pool with the lock released, then take the lock
 * again to record the verdict. Since the registry can change during the probe, recording reads it
 * afresh and uses the copy only for the drive's id, name and type. A password change adds a store
 * step between probe and recording, and records nothing when the probe fails.
 */
#include "webdav/connection_test.h"

#include "base/json.h"

#include "drives/drive_connection_status.h"
#include "drives/drive_registry.h"
#include "activity/activity_log.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "os/credentials/credential_store.h"
#include "os/runtime/runtime.h"
#include "webdav/connection_probe.h"

namespace kelvo::webdav {

namespace {

// With duplicate ids the first in file order wins. The pointer is valid only as long as the vector
// is.
const Drive* first_with_id(const std::vector<Drive>& drives, std::string_view id) {
  for (const Drive& d : drives) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Returns a copy because the loaded list dies with this call; the guard is released on return too,
// so the probe runs unlocked.
Result<Drive> copy_drive(const std::filesystem::path& root, IoLock& io_lock, std::string_view drive_id) {
  auto guard = io_lock.lock();
  if (!guard) return failure("io_error");
  if (auto ensured = ensure_drives_file(root); !ensured.ok()) return failure(io_error_code(ensured.error()));
  auto drives = load_drives(root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  const Drive* drive = first_with_id(*drives, drive_id);
  if (!drive) return failure("drive_not_found");
  return *drive;
}

// The probe on the blocking pool; the task's own failure is "io_error".
std::optional<std::string> run_probe(std::shared_ptr<CredentialBackend> credentials, const Drive& drive) {
  auto outcome =
      runtime().spawn_blocking([credentials, drive] { return test_connection_probe(*credentials, drive); }).get();
  // Two layers: the outer result tells whether the task ran, the inner one what the probe found.
  if (!outcome.ok()) return std::string("io_error");
  if (!outcome->ok()) return outcome->error();
  return std::nullopt;
}

constexpr size_t kMaxPasswordBytes = 8192;

void record_verdict(const std::filesystem::path& root, IoLock& io_lock, const Drive& drive,
                    const std::optional<std::string>& error_code, const std::string& status,
                    std::string_view reason = "test_connection") {
  auto guard = io_lock.lock();
  if (!guard) return;
  // Stays empty when the registry cannot be loaded or the drive was removed during the probe; the
  // log then shows a null "fromStatus".
  std::optional<std::string> previous;
  (void)ensure_drives_file(root);
  // Must come before set_drive_status, or the status read here would already be the new one and no
  // change would be logged.
  if (auto drives = load_drives(root); drives.ok()) {
    if (const Drive* now = first_with_id(*drives, drive.id)) previous = now->status;
  }
  (void)set_drive_status(root, drive.id, status);
  (void)activity_log_ensure(root);

  nlohmann::json meta = {
      {"driveId", drive.id},
      {"driveName", drive.name},
      {"driveType", drive.type},
      {"errorCode", error_code ? nlohmann::json(*error_code) : nlohmann::json(nullptr)},
      {"fromStatus", previous ? nlohmann::json(*previous) : nlohmann::json(nullptr)},
      {"reason", reason},
      {"status", status},
      {"toStatus", status},
  };
  // A repeated test with an unchanged status adds only the test line; a changed one adds two, the
  // status line first.
  if (!previous || *previous != status) activity_log_append_best_effort(root, "drive.status", meta);
  activity_log_append_best_effort(root, error_code ? "drive.test.fail" : "drive.test.ok", meta);
}

// probe_drive_connection with `password` on the blocking pool; the task's own failure is
// "io_error".
std::optional<std::string> run_probe_with(const Drive& drive, const std::string& password) {
  // The task gets its own copies of drive and password, so it does not depend on the caller's
  // references.
  auto outcome = runtime().spawn_blocking([drive, password] {
    return probe_drive_connection(drive, std::optional<std::string>(password));
  }).get();
  if (!outcome.ok()) return std::string("io_error");
  if (!outcome->ok()) return outcome->error();
  return std::nullopt;
}

}  // namespace

Result<ConnectionTestResult> change_drive_password(const std::filesystem::path& root, IoLock& io_lock,
                                                   std::shared_ptr<CredentialBackend> credentials,
                                                   std::string_view drive_id, const std::string& password) {
  const std::string trimmed(trim_unicode_whitespace(password));
  if (trimmed.empty()) return failure("missing_password");
  // Counts the password as given, before trimming: 8190 bytes plus 4 spaces make 8194 and are
  // refused.
  if (password.size() > kMaxPasswordBytes) return failure("invalid_input");
  auto drive = copy_drive(root, io_lock, drive_id);
  if (!drive.ok()) return std::move(drive).take_failure();
  if (drive->type != "webdav") return failure("invalid_drive_type");
  // Probes with the same trimmed text that is stored below, so what was tried is what is kept.
  if (std::optional<std::string> refused = run_probe_with(*drive, trimmed)) {
    return ConnectionTestResult{false, drive->status, std::move(refused)};
  }
  {
    // The block ends the guard before record_verdict, which takes the same lock itself.
    auto guard = io_lock.lock();
    if (!guard) return failure("io_error");
    if (auto stored = drive_password_set(*credentials, drive->id, trimmed); !stored.ok()) {
      return std::move(stored).take_failure();
    }
  }
  // No error code stands for success here, just as after a test that passed.
  const std::string status = drive_status_for_error(std::nullopt);
  // Comes after the store step, so a password that could not be stored leaves status and log
  // untouched.
  record_verdict(root, io_lock, *drive, std::nullopt, status, "change_password");
  return ConnectionTestResult{true, status, std::nullopt};
}

Result<ConnectionTestResult> test_connection(const std::filesystem::path& root, IoLock& io_lock,
                                             std::shared_ptr<CredentialBackend> credentials,
                                             std::string_view drive_id) {
  auto drive = copy_drive(root, io_lock, drive_id);
  // A drive that cannot be copied ends the test as an error, with no status or log entry; from
  // here on a failing probe is a normal answer.
  if (!drive.ok()) return std::move(drive).take_failure();
  std::optional<std::string> error_code = run_probe(std::move(credentials), *drive);
  std::string status = drive_status_for_error(error_code);
  record_verdict(root, io_lock, *drive, error_code, status);
  return ConnectionTestResult{!error_code, status, error_code};
}

}  // namespace kelvo::webdav
