// The cut of one WebDAV delta commit, hashed once: the plan the upload then streams.
//
// "auto" follows the file's own history on the server: the cut of the manifest its
// head names, so the next version reuses its chunks; a file without a readable history
// there is cut by the second FastCDC generation (the cut whose later versions store
// the least); a file over 512 MiB under "auto" is cut by fixed pieces, as before. A
// content-defined name gives the second generation, anything else fixed pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io_error.h"
#include "history/chunks/chunk_plan.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"
#include "webdav/delta/webdav_target.h"

namespace kelvo::webdav {

inline constexpr uint64_t kRemoteAutoMaxBytes = 536870912;

// What "auto" decided, for its activity entry.
struct RemoteAutoChunkingChoice {
  history::ChunkingMode chosen = history::ChunkingMode::fixed_4m;
  // The new bytes of the chosen cut against the chunks the previous manifest lists:
  // under fixed_new_bytes for fixed pieces, cdc_new_bytes for FastCDC; none without a
  // previous manifest.
  std::optional<uint64_t> fixed_new_bytes;
  std::optional<uint64_t> cdc_new_bytes;
  uint64_t evaluation_ms = 0;
  // "history_cut" (the previous manifest's cut) or "nothing_stored" (no history).
  std::string reason;
  uint64_t content_bytes = 0;
};

struct RemoteChunkingSelection {
  history::ChunkPlan plan;
  std::optional<RemoteAutoChunkingChoice> choice;  // only when "auto" evaluated
  // The manifest the file's head names on the server, in every mode: the chunks the
  // upload may find by their size (remote_chunks.h). None for a new file.
  std::optional<history::LocalDeltaManifest> previous;
};

// Plans `source` (`size` bytes by the caller's metadata) for the commit of the file
// `file_id` by `mode_text`. Reading the head and manifest of the file's history is
// bounded (64 KiB, 16 MiB) and checked (parsed, cut and verified, naming the file and
// the head's manifest id); any failure there counts as no history. A read error of the
// source, or content needing more than 250000 pieces, fails.
IoResult<RemoteChunkingSelection> choose_chunking_mode_auto_remote(std::string_view mode_text, history::ContentSource& source,
                                                         uint64_t size, std::string_view file_id,
                                                         const WebDavTarget& target, const Clock& clock);

}  // namespace kelvo::webdav
