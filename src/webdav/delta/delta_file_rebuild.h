// A WebDAV drive's file rebuilt from its delta store: the pointer document that stands
// in the file's place names the file's id and manifest; the manifest is read (at most
// 16 MiB), parsed, cut and checked as every downloaded manifest is, and must name the
// pointer's file, manifest and size; its chunk objects (_delta/objects/<hh>/<hash>) are
// read one at a time, each at most its listed size and checked against its hash, and
// written in order. Nothing read is trusted before it is checked.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "webdav/delta/webdav_target.h"

namespace kelvo::webdav {

// Writes into `out_fd` (an empty file, from its start) the content `pointer_text`
// stands for on `target`'s server. Fails with "delta_pointer_invalid" (kind
// invalid_data) for a pointer that is not one (kind, a UUID v4 file id, a chunk-hash
// manifest id, an unsigned size); with "delta_remote_verify_failed" (kind
// invalid_data) for a manifest that does not name the pointer's file, manifest and
// size, or a chunk that is missing, of another length or other bytes; with the
// manifest's read and check errors ("manifest_too_large", "invalid_data"); with the
// client's errors (the network, the server) and the write's. What `out_fd` holds after
// a failure is never the file.
IoStatus rebuild_delta_file(const WebDavTarget& target, std::string_view pointer_text, int out_fd);

}  // namespace kelvo::webdav
