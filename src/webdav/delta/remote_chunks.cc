#include "webdav/delta/remote_chunks.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/worker_thread.h"
#include "history/chunks/chunk_address.h"
#include "webdav/delta/remote_verify_report.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

// How one chunk's store ended: ok, a failed check at `stage`, or the client's error.
struct ChunkOutcome {
  std::optional<std::string_view> stage;
  std::optional<IoError> error;
  bool uploaded = false;
  bool confirmed = false;  // a known object found at its size
  bool ok() const { return !stage && !error; }
};

ChunkOutcome failed_at(std::string_view stage) {
  ChunkOutcome o;
  o.stage = stage;
  return o;
}

ChunkOutcome failed_with(IoError e) {
  ChunkOutcome o;
  o.error = std::move(e);
  return o;
}

// A read-back of at most `size` bytes; an answer longer than that is a failed check.
IoResult<std::string> read_back(const WebDavTarget& t, const std::string& path, uint64_t size) {
  return webdav_get_bytes_capped(t.server_url, t.mount_point, path, t.username, t.password, size);
}

bool is_too_large(const IoError& e) { return io_error_code(e) == "file_too_large"; }

ChunkOutcome put_chunk(const WebDavTarget& t, const std::string& path, const history::ChunkEntry& entry,
                       std::string_view bytes);

// One GET tells whether the object is there and reads it back: present, it must have
// the piece's length ("chunk_head_size") and bytes ("chunk_cas_get": the piece is the
// content the plan hashed, so equal bytes are the bytes the object's name says);
// absent, PUT and read back, which must equal the piece ("chunk_put_roundtrip"). Touches nothing but the
// server, so several run at once.
ChunkOutcome store_chunk(const WebDavTarget& t, const std::string& path, const history::ChunkEntry& entry,
                         std::string_view bytes) {
  auto present = read_back(t, path, entry.size);
  if (present.ok()) {
    if (present->size() != entry.size) return failed_at(kStageChunkHeadSize);
    if (*present != bytes) return failed_at(kStageChunkCasGet);
    return {};
  }
  if (is_too_large(present.error())) return failed_at(kStageChunkHeadSize);
  if (present.error().kind != IoErrorKind::not_found) return failed_with(std::move(present).error());
  return put_chunk(t, path, entry, bytes);
}

// PUT of the piece as the object, then read back, which must equal the piece
// ("chunk_put_roundtrip").
ChunkOutcome put_chunk(const WebDavTarget& t, const std::string& path, const history::ChunkEntry& entry,
                       std::string_view bytes) {
  auto put = webdav_put_bytes(t.server_url, t.mount_point, path, t.username, t.password, bytes);
  if (!put.ok()) return failed_with(std::move(put).error());
  auto got = read_back(t, path, entry.size);
  if (!got.ok()) {
    if (is_too_large(got.error())) return failed_at(kStageChunkPutRoundtrip);
    return failed_with(std::move(got).error());
  }
  if (*got != bytes) return failed_at(kStageChunkPutRoundtrip);
  ChunkOutcome o;
  o.uploaded = true;
  return o;
}

// The fan-out collection of an object path made (once per commit).
IoStatus ensure_fan_out(RemoteChunkUploadContext& ctx, std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return failure(IoError::with_message(IoErrorKind::invalid_input, "chunk_path_invalid"));
  return ensure_remote_collections(*ctx.target, path.substr(0, slash), *ctx.collections);
}

// The object path of `hash` with its fan-out collection made.
IoResult<std::string> prepared_path(RemoteChunkUploadContext& ctx, std::string_view hash) {
  auto path = history::chunk_object_path(kRemoteObjectsDir, hash);
  if (!path.ok()) return std::move(path).take_failure();
  auto made = ensure_fan_out(ctx, *path);
  if (!made.ok()) return std::move(made).take_failure();
  return path;
}

bool is_known(const RemoteChunkUploadContext& ctx, const history::PlannedPiece& piece) {
  if (!ctx.known) return false;
  auto it = ctx.known->find(piece.hash);
  return it != ctx.known->end() && it->second == piece.length;
}

// The outcome as the caller sees it: counted, reported, or the error.
IoStatus settle(RemoteChunkUploadContext& ctx, const history::ChunkEntry& entry, ChunkOutcome outcome) {
  if (outcome.error) return failure(std::move(*outcome.error));
  if (outcome.stage)
    return failure(report_delta_remote_verify_failed(*ctx.state, *ctx.drive, ctx.file_name, *outcome.stage, ""));
  if (outcome.uploaded) {
    ctx.chunks_uploaded += 1;
    ctx.bytes_uploaded += entry.size;
  }
  return {};
}

// A few threads storing chunks while the caller reads the next pieces. At most
// `limit` jobs are queued or running; the first failure is kept and stops the rest.
// When no thread can be made, each job is stored on the caller's thread as it is
// submitted: the commit goes on one chunk at a time.
class ChunkSenders {
 public:
  struct Job {
    std::string path;
    history::ChunkEntry entry;
    uint64_t offset = 0;            // of the piece in the content
    std::unique_ptr<char[]> bytes;  // none for a known object: read only when it has to be sent again
    std::string_view view() const { return {bytes.get(), static_cast<size_t>(entry.size)}; }
  };

  ChunkSenders(RemoteChunkUploadContext& ctx, history::ContentSource& source, unsigned threads)
      : ctx_(ctx), target_(*ctx.target), source_(source), limit_(threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      auto thread = WorkerThread::start([this] { run(); });
      if (!thread) break;
      threads_.push_back(std::move(*thread));
    }
  }

  ~ChunkSenders() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (WorkerThread& t : threads_) t.join();
  }

  // The object path of `hash` with its fan-out collection made; from the caller's
  // thread while the senders may make collections too.
  IoResult<std::string> prepared_path_of(std::string_view hash) {
    std::lock_guard lock(collections_mu_);
    return prepared_path(ctx_, hash);
  }

  // Waits for room, then queues `job`; false once a job has failed (nothing queued).
  bool submit(Job job) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return failed_ || pending_ < limit_; });
    if (failed_) return false;
    ++pending_;
    jobs_.push_back(std::move(job));
    if (threads_.empty()) {
      take_job(lock);
      return !failed_;
    }
    cv_.notify_all();
    return true;
  }

  // Waits for every queued job; the first failure with its entry, if any.
  std::optional<std::pair<history::ChunkEntry, ChunkOutcome>> finish(std::vector<history::ChunkEntry>& uploaded,
                                                                     uint64_t& confirmed) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    uploaded = std::move(uploaded_);
    confirmed = confirmed_;
    return std::move(failure_);
  }

 private:
  // A chunk of the previous manifest: a HEAD, and only when the object is not there at
  // its size are the piece's bytes read and the object stored again. A length the
  // server does not give leaves the full read-back of store_chunk to tell.
  ChunkOutcome store_known_chunk(Job& job) {
    auto head = webdav_head(target_.server_url, target_.mount_point, job.path, target_.username, target_.password);
    if (head.ok() && head->size == job.entry.size) {
      ChunkOutcome o;
      o.confirmed = true;
      return o;
    }
    if (!head.ok() && head.error().kind != IoErrorKind::not_found) return failed_with(std::move(head).error());
    job.bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(job.entry.size));
    auto read = history::read_fully(source_, job.offset, job.bytes.get(), static_cast<size_t>(job.entry.size));
    if (!read.ok()) return failed_with(std::move(read).error());
    if (*read != job.entry.size)
      return failed_with(IoError::with_message(IoErrorKind::invalid_data, "delta_write_verify_failed"));
    if (head.ok() && !head->size) return store_chunk(target_, job.path, job.entry, job.view());
    {
      // Gone with its fan-out collection, perhaps.
      std::lock_guard lock(collections_mu_);
      auto made = ensure_fan_out(ctx_, job.path);
      if (!made.ok()) return failed_with(std::move(made).error());
    }
    return put_chunk(target_, job.path, job.entry, job.view());
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      take_job(lock);
    }
  }

  // Takes the first queued job and stores its chunk, with `lock` let go meanwhile.
  void take_job(std::unique_lock<std::mutex>& lock) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool skip = failed_;
    lock.unlock();
    ChunkOutcome outcome = skip ? ChunkOutcome{} : job.bytes ? store_chunk(target_, job.path, job.entry, job.view())
                                                          : store_known_chunk(job);
    lock.lock();
    if (!skip) {
      if (!outcome.ok() && !failed_) {
        failed_ = true;
        failure_.emplace(std::move(job.entry), std::move(outcome));
      } else if (outcome.uploaded) {
        uploaded_.push_back(std::move(job.entry));
      } else if (outcome.confirmed) {
        ++confirmed_;
      }
    }
    --pending_;
    cv_.notify_all();
  }

  RemoteChunkUploadContext& ctx_;
  const WebDavTarget& target_;
  history::ContentSource& source_;  // read by offset (pread), so from any thread
  const unsigned limit_;
  std::mutex collections_mu_;  // ctx_.collections: the caller's thread and the senders
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  unsigned pending_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::optional<std::pair<history::ChunkEntry, ChunkOutcome>> failure_;
  std::vector<history::ChunkEntry> uploaded_;
  uint64_t confirmed_ = 0;
  std::vector<WorkerThread> threads_;  // none: the caller stores each chunk itself
};

}  // namespace

IoStatus upload_remote_chunk(RemoteChunkUploadContext& ctx, const history::ChunkEntry& entry, std::string_view bytes) {
  auto path = prepared_path(ctx, entry.hash);
  if (!path.ok()) return std::move(path).take_failure();
  return settle(ctx, entry, store_chunk(*ctx.target, *path, entry, bytes));
}

IoResult<std::vector<history::ChunkEntry>> stream_chunks_to_remote(history::ContentSource& source,
                                                                 const history::ChunkPlan& plan,
                                                                 RemoteChunkUploadContext& ctx, unsigned parallel) {
  std::vector<history::ChunkEntry> entries;
  entries.reserve(plan.pieces.size());
  std::unordered_set<std::string_view> sent;
  std::optional<IoError> own_failure;
  std::vector<history::ChunkEntry> uploaded;
  std::optional<std::pair<history::ChunkEntry, ChunkOutcome>> sender_failure;
  uint64_t confirmed = 0;
  {
    ChunkSenders senders(ctx, source, parallel == 0 ? 1 : parallel);
    for (const history::PlannedPiece& piece : plan.pieces) {
      history::ChunkEntry entry{piece.hash, piece.length};
      entries.push_back(entry);
      if (!sent.insert(piece.hash).second) continue;
      if (piece.length > history::kMaxChunkBytes) {
        own_failure = IoError::with_message(IoErrorKind::invalid_data, "delta_write_verify_failed");
        break;
      }
      if (is_known(ctx, piece)) {
        // Its fan-out collection holds it already; made only should it have to be sent again.
        auto path = history::chunk_object_path(kRemoteObjectsDir, piece.hash);
        if (!path.ok()) {
          own_failure = std::move(path).error();
          break;
        }
        if (!senders.submit({std::move(*path), std::move(entry), piece.offset, nullptr})) break;
        continue;
      }
      auto bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(piece.length));
      auto read = history::read_fully(source, piece.offset, bytes.get(), static_cast<size_t>(piece.length));
      if (!read.ok()) {
        own_failure = std::move(read).error();
        break;
      }
      if (*read != piece.length) {
        own_failure = IoError::with_message(IoErrorKind::invalid_data, "delta_write_verify_failed");
        break;
      }
      auto path = senders.prepared_path_of(piece.hash);
      if (!path.ok()) {
        own_failure = std::move(path).error();
        break;
      }
      if (!senders.submit({std::move(*path), std::move(entry), piece.offset, std::move(bytes)})) break;
    }
    sender_failure = senders.finish(uploaded, confirmed);
  }
  for (const history::ChunkEntry& e : uploaded) {
    ctx.chunks_uploaded += 1;
    ctx.bytes_uploaded += e.size;
  }
  ctx.chunks_confirmed += confirmed;
  if (sender_failure) {
    auto settled = settle(ctx, sender_failure->first, std::move(sender_failure->second));
    return std::move(settled).take_failure();
  }
  if (own_failure) return failure(std::move(*own_failure));
  return entries;
}

}  // namespace kelvo::webdav
