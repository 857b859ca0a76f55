// Write-back of modified files: a "modify" entry carries a placeholder's change to its
// WebDAV drive: new content (the provider's staged copy), a new name or folder, or both.
//
// A conflict never overwrites the server silently. A write-back carries the ETag its
// file was hydrated from (expectedEtag) and is put with If-Match, so a server change
// since answers 412. Then the server's current bytes are fetched with their ETag and
// recorded first, as a "conflict_saved" version (note "server_copy"); only then is the
// user's copy put again with If-Match of that ETag, and recorded "saved". When the
// server's copy cannot be fetched (whatever the fetch's failure: gone, a folder, the
// network), has no ETag or cannot be recorded, nothing is uploaded: the entry fails
// with "conflict" (on its first try the user's copy is kept as below) and the staged
// copy stays for the retry.
// A server copy whose SHA-256 is that of the queue's own last upload of the item
// ("sent:content", uploaded_content.h) is no conflict and is not kept: it is a save
// made before the provider learned the ETag its previous save was answered with. Nor
// is one, when the expected ETag is weak (a file downloaded within a second of a save:
// it never passes If-Match, whoever changed the file), whose SHA-256 is that of the
// item's cache file downloaded under that very ETag (its record naming it, its bytes
// trusted): the server holds what the user's change was made over. A weak server ETag
// never goes into If-Match (it cannot pass): over a copy with nothing to keep the entry
// fails "server_etag_weak" and is retried, over another writer's "conflict".
// A rename whose expected ETag the file at its old place no longer has is judged by
// the queue's own upload only (queue_etag_over_own_upload) before it is moved; a copy
// there that cannot be fetched fails it with the fetch's own failure.
// On the entry's first try a failed upload keeps the user's content as a version
// ("conflict_saved" note "put_conditional", or "network_error_saved" note
// "network_error"); a rename is sent before the content; staged copies of 5 MiB and
// more are streamed, never read whole.
//
// The "saved" version holds exactly the bytes the server got. A small copy is read
// once, and those bytes are both sent and recorded. A large copy's version is stored
// while its upload runs (the content is not read a second time afterwards); its
// content hash is the upload's SHA-256 of the bytes it sent, taken as they were read,
// when the upload and the store read the same file unchanged (its stamp the same
// before and after both reads), so the copy is hashed once; otherwise the store
// hashes what it read. The version stays unannounced, without its activity entry and
// not queued for the cloud history, until the upload has succeeded and the SHA-256 of
// the bytes sent equals the version's content hash. A failed upload withdraws it before the failure's
// rules above apply; a copy changed under the upload withdraws it too, and the
// server's bytes, fetched back and checked against the sent hash, are recorded in its
// place ("saved_content_changed" recorded nothing when they differ as well). A version
// of the same content as the file's latest is no new version and is never withdrawn.
#pragma once

#include <string_view>

#include "cloud_files/entry_dispatch.h"

namespace kelvo::cloud_files {

// True when the two differ as bytes but their file keys (NFC, "/" for "\", trimmed
// of "/") are equal after full lower-casing.
bool queue_rename_changes_case_only(std::string_view previous_path, std::string_view target_path);

// The server's copy of `path` no longer carries the ETag a rename or deletion of the
// entry's item expected: the ETag to match in its place when that copy is exactly
// what this queue last sent for the item ("sent:content", proven by the SHA-256 of
// the bytes fetched, never by the ETag), as after a save sent before the provider
// learned the ETag it was answered with. "server_etag_weak" when the copy is the
// queue's own but named weakly (never matched: the entry is retried); "conflict"
// when it is another writer's or is served with no ETag; when it cannot be fetched,
// the fetch's own failure ("path_not_found" when it is gone, ...).
IoResult<std::string> queue_etag_over_own_upload(const QueueEnv& env, const DriveAccess& access,
                                                 const QueueEntry& entry, std::string_view path);

// The work of a "modify" entry: success with the container (a file) or the entry's
// itemId (a folder).
QueueOutcome queue_process_modify(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry);

}  // namespace kelvo::cloud_files
