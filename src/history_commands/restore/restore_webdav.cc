// The WebDAV road of a restore (restore_commands.h): the version is written into a
// private temporary file and uploaded, into its folders made again when they are gone
// on the server; an overwrite first fetches the current remote file and records it as
// the backup.
#include <algorithm>
#include <iostream>
#include <string>

#include "archive/version_location.h"
#include "base/io_error.h"
#include "capture/restored_thumbnails.h"
#include "core/diagnostic_log.h"
#include "history/location/verified_copy.h"
#include "history_commands/restore/private_temp_file.h"
#include "history_commands/restore/restore_steps.h"
#include "history_commands/restore/version_content_write.h"
#include "webdav/delta/remote_collections.h"
#include "webdav/partial_download_origin.h"
#include "webdav/webdav_credentials.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::history_commands::detail {

namespace {

// "<stem> (복구됨 <local date and time>).<ext>" in the remote folder of `file_name`.
std::string webdav_restored_copy_name(std::string_view file_name, uint64_t now_ms) {
  std::string name(file_name);
  std::replace(name.begin(), name.end(), '\\', '/');
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = leaf.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0 && dot + 1 < leaf.size();
  const std::string stem = has_ext ? leaf.substr(0, dot) : leaf;
  const std::string ext = has_ext ? leaf.substr(dot) : "";
  return folder + (stem.empty() ? "복구됨" : stem) + " (복구됨 " + restored_copy_time_text(now_ms) + ")" + ext;
}

// Fetches the current remote file into a private temporary file and records it as the
// backup, unless a version already holds that content (version_holding_content). None when the server has no such file; "restore_backup_failed" when it
// cannot be fetched or recorded.
Result<std::optional<RestoreBackup>> back_up_remote_file(AppState& state, const RestoreRequest& request,
                                                       const Drive& drive, const webdav::WebdavCredentials& creds,
                                                       uint64_t now) {
  auto temp = PrivateTempFile::create("kelvon-webdav-backup", now);
  if (!temp.ok()) return failure("restore_backup_failed");
  temp->also_remove(webdav::webdav_partial_download_path(temp->path()));
  temp->also_remove(webdav::partial_download_origin_path(webdav::webdav_partial_download_path(temp->path())));
  auto fetched = webdav::webdav_download_to_file(drive.server_url.value_or(""), drive.mount_point.value_or("/"),
                                                 request.file_name, creds.username, creds.password, temp->path(), 0);
  if (!fetched.ok()) {
    if (io_error_code(fetched.error()) == "path_not_found") return std::optional<RestoreBackup>();
    return failure("restore_backup_failed");
  }
  // The server's file as a version already holds it is not recorded again.
  if (auto hash = history::sha256_of_file(temp->path()); hash.ok()) {
    if (auto doc = capture::local_history_load_or_none(state, request.drive_id, request.file_name)) {
      if (auto held = version_holding_content(state, request, *hash, *doc)) return held;
    }
  }
  auto recorded = record_restore_backup(state, request, temp->path());
  if (!recorded.ok()) return failure("restore_backup_failed");
  return std::optional<RestoreBackup>(std::move(recorded).value());
}

// Makes the folders of `remote` again, each level from the top (MKCOL; an existing one
// answers 405 and counts as made), so a restore into a folder deleted on the server
// lands as on a server that makes the folders on its own. A failure is left to the
// PUT, which then answers it, except a refused sign-in.
IoStatus make_remote_folders(const Drive& drive, const webdav::WebdavCredentials& creds, std::string_view remote) {
  const size_t slash = remote.rfind('/');
  if (slash == std::string_view::npos) return {};
  const webdav::WebDavTarget target{drive.server_url.value_or(""), drive.mount_point.value_or("/"), creds.username,
                                    creds.password};
  webdav::RemoteCollections made;
  auto sent = webdav::ensure_remote_collections(target, remote.substr(0, slash), made);
  if (!sent.ok() && io_error_code(sent.error()) == "auth_failed") return sent;
  return {};
}

}  // namespace

Result<RestoreLocalVersionResult> restore_to_webdav(AppState& state, const RestoreRequest& request,
                                                    const Drive& drive) {
  const uint64_t now = restore_now_ms(state);
  const bool overwrite = request.mode == "overwrite";
  const std::string remote = overwrite ? request.file_name : webdav_restored_copy_name(request.file_name, now);
  auto source = archive::resolve_version_source(state, request.drive_id, request.file_name, request.version_id,
                                                std::nullopt);
  if (!source.ok()) return std::move(source).take_failure();
  auto creds = webdav::webdav_drive_credentials(*state.services->credentials, drive);
  if (!creds.ok()) return std::move(creds).take_failure();

  std::optional<RestoreBackup> backup;
  if (overwrite) {
    auto recorded = back_up_remote_file(state, request, drive, *creds, now);
    if (!recorded.ok()) return std::move(recorded).take_failure();
    backup = std::move(recorded).value();
  }

  const auto step_start = state.services->clock->steady_now();
  auto upload = PrivateTempFile::create("kelvon-webdav-restore", now);
  if (!upload.ok()) return std::move(upload).take_failure();
  auto written = write_version_content(state, *source, upload->path(), true);
  if (!written.ok()) {
    record_content_check_failed(state, written.error(), request.drive_id, request.file_name, request.version_id,
                                "restore");
    return std::move(written).take_failure();
  }
  if (auto folders = make_remote_folders(drive, *creds, remote); !folders.ok())
    return failure(io_error_code(folders.error()));
  auto put = webdav::webdav_put_restore(drive.server_url.value_or(""), drive.mount_point.value_or("/"), remote,
                                        creds->username, creds->password, upload->path());
  if (!put.ok()) return failure(io_error_code(put.error()));
  diagnostic_log(state, "[perf] history_restore result=webdav versionId=" + request.version_id + " mode=" +
                            request.mode + " snapshotKind=" + std::string(snapshot_kind(source->snapshot_rel)) +
                            " elapsed_ms=" + std::to_string(elapsed_ms(state, step_start)));

  const std::string shown = "WebDAV: " + drive.name + " / " + remote;
  const bool unverified = version_content_unverified(*source);
  finish_restore(state, request, shown, backup, unverified);
  return restore_result(shown, backup, unverified);
}

}  // namespace kelvo::history_commands::detail
