// A version's content cut and hashed once: its pieces in order, each with its chunk
// address. The automatic mode choice and the delta writer share one plan, so no
// piece is hashed twice before it is stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "history/chunks/chunk_workers.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"

namespace kelvo::history {

struct PlannedPiece {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string hash;  // sha256_hex of the piece's bytes
  bool operator==(const PlannedPiece&) const = default;
};

struct ChunkPlan {
  ChunkingMode mode = ChunkingMode::fixed_4m;
  uint64_t content_bytes = 0;
  std::vector<PlannedPiece> pieces;
};

// Streams `source` once, cut by `mode`, hashing each piece. Content that would need
// more pieces than a manifest may list (250000) fails with "file_too_large"; a read
// error of the source is returned. The calling thread reads and cuts into a few
// buffers while `pipeline.hash_threads` threads hash the pieces; the plan is the
// same for any number of threads.
IoResult<ChunkPlan> plan_chunks(ContentSource& source, ChunkingMode mode, const ChunkPipeline& pipeline);

// The same on default_chunk_pipeline().
IoResult<ChunkPlan> plan_chunks(ContentSource& source, ChunkingMode mode);

// What storing a plan would add to a chunk folder.
struct NewChunkCount {
  uint64_t new_bytes = 0;   // summed length of the pieces whose chunk file is missing (saturating)
  uint64_t new_chunks = 0;  // how many such pieces (saturating)
  uint64_t total_chunks = 0;
  ChunkingMode mode = ChunkingMode::fixed_4m;
};

// Probes each piece's chunk file under `root` (a piece whose metadata cannot be read
// counts as new). Writes nothing. A chunk folder that may not be joined onto the root
// fails with "invalid_path".
IoResult<NewChunkCount> count_new_chunk_bytes(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                              const ChunkPlan& plan);

}  // namespace kelvo::history
