// Storing a changed file of a WebDAV drive as a delta: its chunks as shared objects on
// the server (remote_chunks.h), a manifest under _delta/manifests/<fileId>/, the
// file's head pointed at it and, in the file's own place, a small pointer document.
// Every document written is read back and checked before the next step; a failed
// check appends "delta.drive.verify_failed" and fails the commit. "delta.drive.commit"
// is appended once per commit that succeeded, and nothing else is recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "settings/sections/delta_store.h"

namespace kelvo::webdav {

struct DeltaDriveCommitRequest {
  const Drive* drive = nullptr;
  std::filesystem::path local_path;  // the file to store, a regular file
  std::string remote_path;           // relative to the drive's mount point
  std::string password;
  DeltaPreferences policy;                   // effective_delta_policy of the drive
  std::optional<std::string> expected_etag;  // the pointer is put with If-Match when given
  // Objects stored at once (each a HEAD and a PUT or GET of one chunk).
  unsigned parallel_chunks = 4;
};

// True when committed; false when the file is not stored as a delta (not a WebDAV
// drive, below minFileBytes, the road switched off, its extension not allowed, the id
// map full), so the caller stores it whole; or the error: "missing_server_url",
// "missing_username", "invalid_path" (no remote path), "delta_remote_verify_failed",
// "conflict" (the pointer's If-Match failed), "delta_write_verify_failed" (the file
// changed while it was read: its stamp after the upload is not the one before),
// "manifest_too_large" (a manifest over 16 MiB is never sent), the client's and the
// file system's codes. On failure the caller stores the file
// whole; objects already uploaded stay for a later commit to reuse.
IoResult<bool> delta_drive_commit(const AppState& state, const DeltaDriveCommitRequest& request);

}  // namespace kelvo::webdav
