// Chunk objects on a WebDAV drive: _delta/objects/<hh>/<hash>, the chunk's bytes,
// shared by every file of the drive and never rewritten once present, unless found
// damaged. An object a commit uploads, or finds without the file's previous manifest
// naming it, is read back and checked in full. An object that manifest names was
// checked in full when a manifest of the file first named it, and found at its size by
// every commit of the file since: it is taken when the server still holds it at its
// size; gone, or of another length, it is stored again from the file's bytes and read
// back. What the server could change in such an object and keep
// its length (bytes rotting on its disk, a hand replacing them) is not looked for here:
// every rebuild checks each object against its hash (delta_file_rebuild.h) and records
// nothing from one that fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // The chunks (hash to size) of the file's previous manifest on the server, read and
  // checked by this commit (remote_chunking_choice.h); none for a new file.
  const std::unordered_map<std::string_view, uint64_t>* known = nullptr;
  uint64_t chunks_uploaded = 0;   // objects this commit wrote
  uint64_t bytes_uploaded = 0;    // their summed size
  uint64_t chunks_confirmed = 0;  // known objects the server holds at their size, not read back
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
// to `parallel` objects in flight; a hash listed twice is sent once. A piece whose
// hash and size `ctx.known` lists is first asked for by a HEAD: held at its size, it
// is taken (counted in chunks_confirmed) without its bytes being read anywhere; not
// found, or of another length, its bytes are read from `source`, PUT over whatever is
// there and read back ("chunk_put_roundtrip"), counted as uploaded; a HEAD that gives
// no length falls back to the full read-back of an unknown object. The plan's hashes
// are reused, not computed again: the caller makes sure the source still holds the
// content it planned (the same file stamp before the plan and after this), and a
// piece read short fails with "delta_write_verify_failed". The entries of the plan in
// order, or the first failure (reported once).
IoResult<std::vector<history::ChunkEntry>> stream_chunks_to_remote(history::ContentSource& source,
                                                                 const history::ChunkPlan& plan,
                                                                 RemoteChunkUploadContext& ctx, unsigned parallel = 1);

}  // namespace kelvo::webdav
