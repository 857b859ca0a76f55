#include "capture/version_delete_checked.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <string>

#include "base/record_kit/record_io.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "history/versions/version_delete.h"
#include "history/versions/version_protection.h"

namespace kelvo::capture {
namespace {

std::atomic<int> g_unlink_fault{0};

IoError delete_refused(std::string message) {
  return IoError::with_message(IoErrorKind::invalid_input, std::move(message));
}

// Refuses a protected version; runs under the file's stripe inside the deletion.
IoStatus refuse_protected(const history::LocalHistoryVersion& version, bool force) {
  if (!version_is_delete_protected(version, force)) return {};
  return failure(delete_refused(version.pinned ? "version_delete_pinned" : "version_delete_protected_reason"));
}

// Unlinks the file at `path` (never a folder); success when it is already gone.
IoStatus unlink_history_file(const std::filesystem::path& path) {
  const int fault = g_unlink_fault.load();
  if (fault != 0) return failure(IoError::from_errno(fault));
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return failure(IoError::from_errno(errno));
}

std::string error_text(const IoError& error) { return error.message; }

}  // namespace

bool version_is_delete_protected(const history::LocalHistoryVersion& version, bool force) {
  return !force && history::version_is_protected(version);
}

IoStatus history_delete_version_checked(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, std::string_view version_id, bool force) {
  if (version_id == history::kLiveGuardSlotVersionId) {
    return history::history_delete_version_core(state, drive_id, file_name, version_id);
  }
  history::VersionDeleteOptions options;
  options.check = [force](const history::LocalHistoryVersion& version) { return refuse_protected(version, force); };
  return history::history_delete_version_core(state, drive_id, file_name, version_id, options);
}

IoStatus remove_history_document(const AppState& state, std::string_view rel_path, const history::LocalHistory& doc) {
  auto path = resolve_data_path(state.root, rel_path);
  if (!path.ok()) return std::move(path).take_failure();
  auto removed = unlink_history_file(*path);
  if (removed.ok()) return {};

  history::LocalHistory emptied = doc;
  emptied.versions.clear();
  emptied.branches.clear();
  emptied.active_branch_id.reset();
  auto written = write_file_atomic(state.root, rel_path, kit::to_json_pretty(emptied));
  if (written.ok()) return {};
  std::cerr << "delete_file_history: unlink+empty both failed (" << log_path_label(rel_path)
            << "): unlink=" << error_text(removed.error()) << " write=" << error_text(written.error()) << "\n";
  return failure(IoError::with_message(IoErrorKind::other, "io_error"));
}

void set_history_document_unlink_fault_for_testing(int errnum) { g_unlink_fault.store(errnum); }

}  // namespace kelvo::capture
