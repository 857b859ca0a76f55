// Creations and deletions on the WebDAV drive behind the placeholder drive.
#pragma once

#include <string_view>

#include "cloud_files/entry_dispatch.h"

namespace kelvo::cloud_files {

// Makes every folder above `remote_path` (its proper prefixes, shortest first) with
// MKCOL; failures are passed over.
void queue_create_remote_folder(const DriveAccess& access, std::string_view remote_path);

// "create": a folder (MKCOL of its parents, then of itself), or a file from its staged
// copy put with "If-None-Match: *", so an existing file is never replaced ("conflict");
// a file without a staged copy records the server's bytes when it has the file
// ("create_contents_path_required" otherwise). A created file is recorded "saved",
// note "create". Success with the container.
QueueOutcome queue_process_create(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry);

// "delete": DELETE of targetPath, with If-Match when the entry expects an ETag (a
// changed item is "conflict", unless the server holds exactly what this queue last
// sent for the item: then it is deleted with If-Match of that copy's strong ETag, or
// fails "server_etag_weak" for the retry while the ETag is weak); gone already is
// success. Nothing local is removed.
QueueOutcome queue_process_delete(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry);

}  // namespace kelvo::cloud_files
