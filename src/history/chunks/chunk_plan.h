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

// Work done on each piece a plan cuts while the bytes it was hashed from are still
// held: on the thread that hashed it, in any order, possibly on several threads at
// once. `bytes` are valid only during the call. A plan that stops early may have
// visited pieces it then leaves out.
class PieceVisitor {
 public:
  virtual ~PieceVisitor() = default;
  virtual void visit(const PlannedPiece& piece, std::string_view bytes) = 0;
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
// same for any number of threads. The pipeline's visitor and digest get each piece.
IoResult<ChunkPlan> plan_chunks(ContentSource& source, ChunkingMode mode, const ChunkPipeline& pipeline);

// The same on default_chunk_pipeline().
IoResult<ChunkPlan> plan_chunks(ContentSource& source, ChunkingMode mode);

// What storing a plan would add to a chunk folder.
struct NewChunkCount {
  uint64_t new_bytes = 0;   // summed length of the pieces whose chunk file is missing (saturating)
  uint64_t new_chunks = 0;  // how many such pieces (saturating)
  uint64_t total_chunks = 0;
  ChunkingMode mode = ChunkingMode::fixed_4m;
  // Where the first piece whose chunk is stored ends (the least such end); 0 when no
  // piece's chunk is stored.
  uint64_t first_stored_end = 0;
};

// Probes each piece's chunk file under `root` (a piece whose metadata cannot be read
// counts as new). Writes nothing. A chunk folder that may not be joined onto the root
// fails with "invalid_path".
IoResult<NewChunkCount> count_new_chunk_bytes(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                              const ChunkPlan& plan);

// When a plan made while its new bytes are counted stops reading.
struct CountLimits {
  // Once the new bytes counted reach this.
  uint64_t new_bytes = UINT64_MAX;
  // Once the pieces counted cover the content, in order from its start, up to this
  // offset, and the chunk of none of them is stored.
  uint64_t none_stored_by = UINT64_MAX;
};

// Why it stopped.
enum class CountStop { none, new_bytes, none_stored };

struct CountedPlan {
  ChunkPlan plan;       // every piece of the content when `stopped` is none
  NewChunkCount count;  // as count_new_chunk_bytes over `plan`
  CountStop stopped = CountStop::none;  // the limit reached; the plan then ends with the piece that reached it
};

// plan_chunks and count_new_chunk_bytes in one stream: each piece is probed on the
// thread that hashed it, and counted in the content's order. Reading stops once one of
// `limits` is reached, and the result says which; the plan and its count then end with
// the piece that reached it (pieces already handed to the hashers are left out), so both
// are the same however the hashers are scheduled. Otherwise the plan and the count are those
// plan_chunks and count_new_chunk_bytes give. The same errors as those two.
IoResult<CountedPlan> plan_chunks_counting_new(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                               ContentSource& source, ChunkingMode mode, const CountLimits& limits,
                                               const ChunkPipeline& pipeline);

// True when the chunk folder holds no entry at all (or is missing): every cut of any
// content would then store all of it. False when it cannot be looked at.
bool chunk_folder_is_empty(const std::filesystem::path& root, std::string_view chunk_dir_rel);

}  // namespace kelvo::history
