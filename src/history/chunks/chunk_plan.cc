#include "history/chunks/chunk_plan.h"

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/saturating.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/fixed_chunker.h"
#include "history/chunks/piece_reader.h"
#include "history/chunks/sha256.h"

namespace kelvo::history {

namespace {

IoError too_many_pieces() { return chunk_store_error(IoErrorKind::invalid_data, "file_too_large"); }

IoResult<ChunkPlan> plan_chunks_sequential(ContentSource& source, ChunkingMode mode) {
  ChunkPlan plan;
  plan.mode = mode;
  auto reader = make_piece_reader(mode, source);
  Piece piece;
  std::string_view bytes;
  while (true) {
    auto more = reader->next(piece, bytes);
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) break;
    if (plan.pieces.size() >= kMaxManifestChunks) return failure(too_many_pieces());
    plan.pieces.push_back({piece.offset, piece.length, sha256_hex(bytes)});
    plan.content_bytes += piece.length;
  }
  return plan;
}

// The buffers the reader fills and the hashers give back, and the hashes by piece.
class HashedPieces {
 public:
  explicit HashedPieces(size_t max_buffers) : max_buffers_(max_buffers) {}

  // A free buffer, waiting while all of them are being hashed.
  std::unique_ptr<std::string> take_buffer() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [this] { return !spare_.empty() || made_ < max_buffers_; });
    if (spare_.empty()) {
      ++made_;
      return std::make_unique<std::string>();
    }
    std::unique_ptr<std::string> out = std::move(spare_.back());
    spare_.pop_back();
    return out;
  }

  void give_back(std::unique_ptr<std::string> buffer) {
    {
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(buffer));
    }
    freed_.notify_one();
  }

  void put(size_t index, std::string hash, std::unique_ptr<std::string> buffer) {
    {
      std::lock_guard lock(mu_);
      if (hashes_.size() <= index) hashes_.resize(index + 1);
      hashes_[index] = std::move(hash);
      if (buffer) spare_.push_back(std::move(buffer));
    }
    freed_.notify_one();
  }

  // Read once the workers are idle.
  std::vector<std::string>& hashes() { return hashes_; }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<std::string>> spare_;
  std::vector<std::string> hashes_;
  size_t made_ = 0;
  const size_t max_buffers_;
};

IoResult<ChunkPlan> plan_chunks_pipelined(ContentSource& source, ChunkingMode mode, unsigned threads) {
  ChunkPlan plan;
  plan.mode = mode;
  HashedPieces hashed(threads + 2);
  const std::optional<std::string_view> whole = source.contiguous();
  // Fixed pieces from a file are read straight into the hashers' buffers; FastCDC
  // pieces are cut in the reader's window and copied out of it; content in memory is
  // hashed where it lies.
  const bool read_direct = mode == ChunkingMode::fixed_4m && !whole.has_value();
  std::unique_ptr<PieceReader> reader = read_direct ? nullptr : make_piece_reader(mode, source);
  detail::ChunkWorkers workers(threads);
  const auto fail = [&workers](IoError error) {
    workers.wait_idle();
    return failure(std::move(error));
  };
  while (true) {
    Piece piece;
    std::string_view bytes;
    std::unique_ptr<std::string> buffer;
    if (read_direct) {
      buffer = hashed.take_buffer();
      buffer->resize(kFixedPieceBytes);
      auto n = read_fully(source, plan.content_bytes, buffer->data(), kFixedPieceBytes);
      if (!n.ok()) {
        hashed.give_back(std::move(buffer));
        return fail(std::move(n).error());
      }
      if (*n == 0) {
        hashed.give_back(std::move(buffer));
        break;
      }
      buffer->resize(*n);
      piece = {plan.content_bytes, *n};
    } else {
      auto more = reader->next(piece, bytes);
      if (!more.ok()) return fail(std::move(more).error());
      if (!*more) break;
      if (!whole.has_value()) {
        buffer = hashed.take_buffer();
        buffer->assign(bytes);
      }
    }
    if (plan.pieces.size() >= kMaxManifestChunks) {
      if (buffer) hashed.give_back(std::move(buffer));
      return fail(too_many_pieces());
    }
    const size_t index = plan.pieces.size();
    plan.pieces.push_back({piece.offset, piece.length, {}});
    plan.content_bytes += piece.length;
    if (buffer) {
      // std::function needs a copyable job: the buffer travels as a raw pointer.
      workers.submit([&hashed, index, owned = buffer.release()] {
        std::unique_ptr<std::string> b(owned);
        std::string hash = sha256_hex(*b);
        hashed.put(index, std::move(hash), std::move(b));
      });
    } else {
      workers.submit([&hashed, index, bytes] { hashed.put(index, sha256_hex(bytes), nullptr); });
    }
  }
  workers.wait_idle();
  std::vector<std::string>& hashes = hashed.hashes();
  for (size_t i = 0; i < plan.pieces.size(); ++i) plan.pieces[i].hash = std::move(hashes[i]);
  return plan;
}

}  // namespace

IoResult<ChunkPlan> plan_chunks(ContentSource& source, ChunkingMode mode, const ChunkPipeline& pipeline) {
  if (pipeline.hash_threads <= 1) return plan_chunks_sequential(source, mode);
  return plan_chunks_pipelined(source, mode, pipeline.hash_threads);
}

IoResult<ChunkPlan> plan_chunks(ContentSource& source, ChunkingMode mode) {
  return plan_chunks(source, mode, default_chunk_pipeline());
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
