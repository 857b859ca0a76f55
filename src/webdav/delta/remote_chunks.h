// Chunk objects on a WebDAV drive: _delta/objects/<hh>/<hash>, the chunk's bytes,
// shared by every file of the drive and never rewritten once present. Every object a
// commit names is read back and checked, whether it uploaded it or found it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/chunks/chunk_plan.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"
#include "webdav/delta/remote_collections.h"
#include "webdav/delta/webdav_target.h"

namespace kelvo::webdav {

inline constexpr std::string_view kRemoteObjectsDir = "_delta/objects";

// What uploading a commit's chunks needs and counts.
struct RemoteChunkUploadContext {
  const WebDavTarget* target = nullptr;
  const AppState* state = nullptr;
  const Drive* drive = nullptr;
  std::string file_name;                     // the name failures are reported with
  RemoteCollections* collections = nullptr;  // the commit's collections
  uint64_t chunks_uploaded = 0;              // objects this commit wrote
  uint64_t bytes_uploaded = 0;               // their summed size
};

// Stores one chunk whose bytes are `bytes` (their sha256_hex is `entry.hash`) unless
// the server holds it: its fan-out collection is made (once per commit), then one GET
// of at most the chunk's size tells. Present: another length fails at
// "chunk_head_size", other bytes at "chunk_cas_get"; the counters stay. Absent (not
// found): PUT, then read back, which must equal `bytes`, else "chunk_put_roundtrip";
// the counters grow. A check that fails is reported (report_delta_remote_verify_failed,
// no manifest id) and fails with "delta_remote_verify_failed"; the client's other
// errors pass through.
IoStatus upload_remote_chunk(RemoteChunkUploadContext& ctx, const history::ChunkEntry& entry, std::string_view bytes);

// Uploads the pieces of `plan`, read from `source` one at a time (a bounded window:
// memory stays a few pieces whatever the content's size), in content order, with up
// to `parallel` objects in flight; a hash listed twice is sent once. The plan's hashes
// are reused, not computed again: the caller makes sure the source still holds the
// content it planned (the same file stamp before the plan and after this), and a
// piece read short fails with "delta_write_verify_failed". The entries of the plan in
// order, or the first failure (reported once).
IoResult<std::vector<history::ChunkEntry>> stream_chunks_to_remote(history::ContentSource& source,
                                                                 const history::ChunkPlan& plan,
                                                                 RemoteChunkUploadContext& ctx, unsigned parallel = 1);

}  // namespace kelvo::webdav
