#include "history/chunks/chunk_plan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/saturating.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/fixed_chunker.h"
#include "history/chunks/held_bytes_digest.h"
#include "history/chunks/piece_reader.h"
#include "base/sha256.h"

namespace kelvo::history {

namespace {

IoError too_many_pieces() { return chunk_store_error(IoErrorKind::invalid_data, "file_too_large"); }

// True when the chunk file at `path` cannot be looked at: its piece counts as new.
bool chunk_is_missing(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0;
}

// The new bytes of a plan counted while it is made, on the hashing threads. Pieces are
// counted in their order in the content, whichever thread hashes them first, and none
// after the one that reaches a limit: the count is the same however the hashers are
// scheduled, as if the plan had been made piece by piece.
class NewBytesProbe {
 public:
  NewBytesProbe(const std::filesystem::path& root, std::string_view chunk_dir_rel, const CountLimits& limits)
      : root_(root), chunk_dir_rel_(chunk_dir_rel), limits_(limits) {
    if (limits.new_bytes == 0) reach(CountStop::new_bytes);
  }

  // Counts the piece `index` of the plan, which ends at `end` in the content.
  void probe(size_t index, uint64_t end, std::string_view hash, uint64_t length) {
    auto path = resolve_chunk_path(root_, chunk_dir_rel_, hash);
    const bool missing = path.ok() && chunk_is_missing(*path);
    std::lock_guard lock(mu_);
    if (!path.ok()) {
      if (!error_) error_ = std::move(path).error();
      reach(CountStop::new_bytes);  // nothing more is worth reading
      return;
    }
    if (pieces_.size() <= index) pieces_.resize(index + 1);
    pieces_[index] = {end, length, missing};
    while (stop_ == CountStop::none && next_ < pieces_.size() && pieces_[next_].end != 0) count(pieces_[next_++]);
  }

  // True once a limit is reached (or a path could not be formed).
  bool reached() const { return reached_.load(std::memory_order_relaxed); }

  // Read once the hashers are idle. A plan that reached a limit ends with the piece that
  // reached it, as the count does.
  IoResult<CountedPlan> result(ChunkPlan plan) {
    if (error_) return failure(std::move(*error_));
    if (stop_ != CountStop::none && next_ < plan.pieces.size()) {
      plan.pieces.resize(next_);
      plan.content_bytes = next_ == 0 ? 0 : plan.pieces.back().offset + plan.pieces.back().length;
    }
    CountedPlan out;
    out.count = count_;
    out.count.mode = plan.mode;
    out.count.total_chunks = plan.pieces.size();
    out.stopped = stop_;
    out.plan = std::move(plan);
    return out;
  }

 private:
  struct Probed {
    uint64_t end = 0;  // 0 until probed (no piece ends at 0)
    uint64_t length = 0;
    bool missing = false;
  };

  // The next piece in order: counted, then the limits looked at.
  void count(const Probed& piece) {
    if (piece.missing) {
      count_.new_bytes = add_saturating(count_.new_bytes, piece.length);
      count_.new_chunks = add_saturating(count_.new_chunks, 1);
    } else if (count_.first_stored_end == 0) {
      count_.first_stored_end = piece.end;
    }
    if (count_.new_bytes >= limits_.new_bytes) {
      reach(CountStop::new_bytes);
    } else if (count_.first_stored_end == 0 && piece.end >= limits_.none_stored_by) {
      reach(CountStop::none_stored);
    }
  }

  void reach(CountStop why) {
    if (stop_ == CountStop::none) stop_ = why;
    reached_ = true;
  }

  const std::filesystem::path& root_;
  std::string_view chunk_dir_rel_;
  const CountLimits limits_;
  std::mutex mu_;
  NewChunkCount count_;
  std::vector<Probed> pieces_;  // by piece, as probed
  size_t next_ = 0;             // the first piece not counted yet
  CountStop stop_ = CountStop::none;
  std::optional<IoError> error_;
  std::atomic<bool> reached_{false};
};

// `probe`, when given, counts each piece once hashed; the plan then ends early once
// the probe's limit is reached, with `stopped` set.
IoResult<ChunkPlan> plan_chunks_sequential(ContentSource& source, ChunkingMode mode, const ChunkPipeline& pipeline,
                                           NewBytesProbe* probe, bool& stopped) {
  ChunkPlan plan;
  plan.mode = mode;
  auto reader = make_piece_reader(mode, source);
  Piece piece;
  std::string_view bytes;
  while (true) {
    if (probe != nullptr && probe->reached()) {
      stopped = true;
      break;
    }
    auto more = reader->next(piece, bytes);
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) break;
    if (plan.pieces.size() >= kMaxManifestChunks) return failure(too_many_pieces());
    plan.pieces.push_back({piece.offset, piece.length, sha256_hex(bytes)});
    plan.content_bytes += piece.length;
    if (probe != nullptr) probe->probe(plan.pieces.size() - 1, plan.content_bytes, plan.pieces.back().hash, piece.length);
    if (pipeline.piece_visitor != nullptr) pipeline.piece_visitor->visit(plan.pieces.back(), bytes);
    if (pipeline.content_digest != nullptr) {
      // The reader's window moves on at the next piece: hashed before it does.
      pipeline.content_digest->hash_held(piece.offset, bytes, nullptr);
      pipeline.content_digest->drain();
    }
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

IoResult<ChunkPlan> plan_chunks_pipelined(ContentSource& source, ChunkingMode mode, const ChunkPipeline& pipeline,
                                          NewBytesProbe* probe, bool& stopped) {
  ChunkPlan plan;
  plan.mode = mode;
  const unsigned threads = pipeline.hash_threads;
  HeldBytesDigest* const digest = pipeline.content_digest;
  PieceVisitor* const visitor = pipeline.piece_visitor;
  // The digest hashes in order on one thread and may lag behind the hashers: a few
  // buffers more keep the reader going meanwhile, on the pass that feeds it (a later
  // pass that stops early reads no further ahead than without one).
  const bool feeds_digest = digest != nullptr && digest->covered_bytes() == 0;
  HashedPieces hashed(threads + (feeds_digest ? 6 : 2));
  // Every job that holds a buffer is done before the buffers go: the digest's too.
  struct DigestDrained {
    HeldBytesDigest* digest;
    ~DigestDrained() {
      if (digest != nullptr) digest->drain();
    }
  } digest_drained{digest};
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
    if (probe != nullptr && probe->reached()) {
      stopped = true;
      break;
    }
    Piece piece;
    std::string_view bytes;
    std::unique_ptr<std::string> buffer;
    std::shared_ptr<const void> window_kept;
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
      // The reader's window is handed on as it is where it can be kept; otherwise the
      // piece is copied out of it.
      if (!whole.has_value()) window_kept = reader->hold_last();
      if (!whole.has_value() && !window_kept) {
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
    // The buffer goes back to the spares once the hasher and the digest are both done
    // with it; content in memory is hashed where it lies.
    std::shared_ptr<const void> held = std::move(window_kept);
    if (buffer) {
      bytes = *buffer;
      held = std::shared_ptr<std::string>(buffer.release(), [&hashed](std::string* b) {
        hashed.give_back(std::unique_ptr<std::string>(b));
      });
    }
    if (digest != nullptr) digest->hash_held(piece.offset, bytes, held);
    workers.submit([&hashed, probe, visitor, index, piece, end = plan.content_bytes, bytes, held]() mutable {
      PlannedPiece planned{piece.offset, piece.length, sha256_hex(bytes)};
      if (probe != nullptr) probe->probe(index, end, planned.hash, bytes.size());
      if (visitor != nullptr) visitor->visit(planned, bytes);
      held.reset();
      hashed.put(index, std::move(planned.hash), nullptr);
    });
  }
  workers.wait_idle();
  std::vector<std::string>& hashes = hashed.hashes();
  for (size_t i = 0; i < plan.pieces.size(); ++i) plan.pieces[i].hash = std::move(hashes[i]);
  return plan;
}

}  // namespace

IoResult<ChunkPlan> plan_chunks(ContentSource& source, ChunkingMode mode, const ChunkPipeline& pipeline) {
  bool stopped = false;
  if (pipeline.hash_threads <= 1) return plan_chunks_sequential(source, mode, pipeline, nullptr, stopped);
  return plan_chunks_pipelined(source, mode, pipeline, nullptr, stopped);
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
    if (!chunk_is_missing(*path)) {
      if (count.first_stored_end == 0) count.first_stored_end = p.offset + p.length;
      continue;
    }
    count.new_bytes = add_saturating(count.new_bytes, p.length);
    count.new_chunks = add_saturating(count.new_chunks, 1);
  }
  return count;
}

IoResult<CountedPlan> plan_chunks_counting_new(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                               ContentSource& source, ChunkingMode mode, const CountLimits& limits,
                                               const ChunkPipeline& pipeline) {
  NewBytesProbe probe(root, chunk_dir_rel, limits);
  bool stopped = false;
  auto plan = pipeline.hash_threads <= 1
                  ? plan_chunks_sequential(source, mode, pipeline, &probe, stopped)
                  : plan_chunks_pipelined(source, mode, pipeline, &probe, stopped);
  if (!plan.ok()) return std::move(plan).take_failure();
  // The probe says why it stopped, also when the last pieces reached a limit after
  // the reading had ended.
  return probe.result(std::move(plan).value());
}

bool chunk_folder_is_empty(const std::filesystem::path& root, std::string_view chunk_dir_rel) {
  // The folder of any chunk's fan-out folder: the chunk folder itself.
  auto any_chunk = resolve_chunk_path(root, chunk_dir_rel, std::string(kChunkHashHexChars, '0'));
  if (!any_chunk.ok()) return false;
  const std::filesystem::path folder = any_chunk->parent_path().parent_path();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno == ENOENT;
  bool empty = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

}  // namespace kelvo::history
