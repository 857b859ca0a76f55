/*
 * Turns the protection rule into a callback that the history's own deletion runs, so this code
 * neither loads the document nor takes a lock itself. An empty status from the callback lets the
 * deletion go on.
 */
#include "capture/version_delete_checked.h"

#include <string>

#include "history/versions/version_delete.h"
#include "history/versions/version_protection.h"

namespace kelvo::capture {
namespace {

IoError delete_refused(std::string message) {
  return IoError::with_message(IoErrorKind::invalid_input, std::move(message));
}

// Refuses a protected version; runs under the file's stripe inside the deletion.
IoStatus refuse_protected(const history::LocalHistoryVersion& version, bool force) {
  if (!version_is_delete_protected(version, force)) return {};
  // A pin decides the message even when the version carries other marks too.
  return failure(delete_refused(version.pinned ? "version_delete_pinned" : "version_delete_protected_reason"));
}

}  // namespace

bool version_is_delete_protected(const history::LocalHistoryVersion& version, bool force) {
  return !force && history::version_is_protected(version);
}

IoStatus history_delete_version_checked(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, std::string_view version_id, bool force) {
  // The live guard slot takes the overload without options, so no check is attached and `force`
  // has no effect.
  if (version_id == history::kLiveGuardSlotVersionId) {
    return history::history_delete_version_core(state, drive_id, file_name, version_id);
  }
  history::VersionDeleteOptions options;
  // `force` is captured by value; the version judged is the one the deletion passes in, not a copy
  // read earlier.
  options.check = [force](const history::LocalHistoryVersion& version) { return refuse_protected(version, force); };
  return history::history_delete_version_core(state, drive_id, file_name, version_id, options);
}

}  // namespace kelvo::capture
