// Opening a stored version in an application: the version's bytes are written into a
// file and that file is handed to the desktop's opener (core/desktop_opener.h).
//
// Three ways, one per call: with no live folder on this machine (a cloud-only version,
// a drive whose folder cannot be found) a temporary copy in the private temporary
// folder (history/opened_copies/opened_copy_names.h); with a live folder and
// forceIsolated an isolated sibling "<stem>_kelvo_new[_<n>]" beside the live file,
// claimed by an exclusive creation; otherwise in place, over the live file, through a
// staging file renamed over it, and only after the live file's current content was
// recorded as a "risk_checkpoint" version (unless the file's newest version holds that
// content). The open-version context then names the opened file so that later saves of
// it count as saves of the file it came from.
#pragma once

#include <optional>
#include <string>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

// The progress event of an open, {"percent": n} with n among 8, 14, 22, 38, 72, 78,
// 88, 100 in rising order.
inline constexpr std::string_view kOpenProgressEvent = "open-history-version-progress";

// What an open answers: the opened path (lossy UTF-8), and `content_unverified` true when
// the version's content could not be checked (no content hash is known for it,
// version_content_unverified): the file was opened, but its bytes are not known to
// be the version's, which the page says.
struct OpenedHistoryVersion {
  std::string opened_path;
  std::optional<bool> content_unverified;  // absent when the content was checked
};

// Opens `version_id` of the file and answers the opened path (OpenedHistoryVersion).
// Argument checks first ("invalid_input": drive id and file name, the version id, an
// application over 262144 bytes or not a desktop-entry id the opener lists for the
// file's type, a cloud version id over 8192 bytes, a stable file id that is not a
// UUID; "open_failed" for an application while no opener is installed). Then, under
// the I/O lock, the history index, drives.json and the activity log are made sure of
// and the version is resolved ("version_not_found"). Errors after that:
// "invalid_path:invalid_path" for a file name that does not join under the live
// folder, "open_backup_failed" when the live file cannot be recorded before an
// in-place open (the live file stays), "kelvo_new_names_exhausted", the content's
// codes (unless the live file may stand in: a cloud-unavailable error with the live
// file of the version's recorded size, or any error but "version_content_corrupt"
// for an isolated open while the cloud history is not configured), "open_failed" (no
// opener, or the start failed; a temporary copy or sibling is then deleted). Appends
// "os.open_history_version.ok"; a version whose stored content fails its hash check
// (and has no cloud copy to take instead) writes nothing over the live file, appends
// "history.version_content_check_failed" and fails with "version_content_corrupt".
// A version whose content cannot be checked is opened with content_unverified set
// (and "contentUnverified" in its activity entry), never as a plain success.
Result<OpenedHistoryVersion> open_history_version_in_default_app(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& version_id,
    const std::optional<std::string>& application, const std::optional<bool>& force_isolated,
    const std::optional<bool>& reuse_isolated_sibling, const std::optional<std::string>& cloud_version_id,
    const std::optional<std::string>& stable_file_id);

// The detail text of the version recorded before an in-place open.
inline constexpr std::string_view kOpenInPlaceBackupDetail = "버전을 열기 전에 현재 파일을 자동 백업했어요.";

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::OpenedHistoryVersion> {
  using R = history_commands::OpenedHistoryVersion;
  static constexpr std::string_view name = "OpenedHistoryVersion";
  static constexpr auto fields = std::tuple{field("openedPath", &R::opened_path),
                                            field("contentUnverified", &R::content_unverified).when_present()};
};

}  // namespace kelvo::kit
