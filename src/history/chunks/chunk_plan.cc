#include "history/chunks/chunk_plan.h"

#include <sys/stat.h>

#include "base/saturating.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/piece_reader.h"
#include "history/chunks/sha256.h"

namespace kelvo::history {

namespace {

}  // namespace

IoResult<ChunkPlan> plan_chunks(ContentSource& source, ChunkingMode mode) {
  ChunkPlan plan;
  plan.mode = mode;
  auto reader = make_piece_reader(mode, source);
  Piece piece;
  std::string_view bytes;
  while (true) {
    auto more = reader->next(piece, bytes);
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) break;
    if (plan.pieces.size() >= kMaxManifestChunks) {
      return failure(chunk_store_error(IoErrorKind::invalid_data, "file_too_large"));
    }
    plan.pieces.push_back({piece.offset, piece.length, sha256_hex(bytes)});
    plan.content_bytes += piece.length;
  }
  return plan;
}

IoResult<NewChunkCount> count_new_chunk_bytes(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                              const ChunkPlan& plan) {
  NewChunkCount count;
  count.mode = plan.mode;
  count.total_chunks = plan.pieces.size();
  for (const PlannedPiece& p : plan.pieces) {
    auto path = resolve_chunk_path(root, chunk_dir_rel, p.hash);
    if (!path.ok()) return std::move(path).take_failure();
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) continue;
    count.new_bytes = add_saturating(count.new_bytes, p.length);
    count.new_chunks = add_saturating(count.new_chunks, 1);
  }
  return count;
}

}  // namespace kelvo::history
