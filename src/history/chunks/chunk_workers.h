// A few threads that hash and check chunks while the caller keeps reading and writing
// in order: cutting stays on the calling thread, SHA-256 of each piece and the
// read-back checks of chunk files, and the reads and checks of the chunks a rebuild
// writes, run here. Only the chunk store uses it; each plan, write or rebuild starts
// its own workers and joins them before it returns.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/worker_thread.h"

namespace kelvo::history {

class HeldBytesDigest;
class PieceVisitor;

// How many threads a chunk plan or delta write hashes on. 1 (or 0) keeps everything
// on the calling thread: the sequential path, whose result is the same.
struct ChunkPipeline {
  unsigned hash_threads = 1;
  // When set, every plan made on this pipeline hands each piece it cuts, while it holds
  // the bytes the piece was hashed from, to the visitor (on the hashing thread) and, in
  // the content's order, to the digest.
  PieceVisitor* piece_visitor = nullptr;
  HeldBytesDigest* content_digest = nullptr;
};

// The pipeline the store uses by default: one thread fewer than the processor has,
// at least 1 and at most 4.
ChunkPipeline default_chunk_pipeline();

namespace detail {

class ChunkWorkers {
 public:
  // At most `threads` threads (at least 1), started as jobs arrive.
  explicit ChunkWorkers(unsigned threads);
  // Finishes the queued jobs and joins the threads.
  ~ChunkWorkers();
  ChunkWorkers(const ChunkWorkers&) = delete;
  ChunkWorkers& operator=(const ChunkWorkers&) = delete;

  // Queues `job` (which must not throw). When no thread can be started and none runs
  // yet, the job runs on the calling thread before this returns.
  void submit(std::function<void()> job);
  // Waits until every job submitted so far has finished.
  void wait_idle();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  unsigned busy_ = 0;
  size_t waiting_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  const unsigned max_threads_;
  std::vector<WorkerThread> threads_;  // small stacks (worker_thread.h)
};

}  // namespace detail

}  // namespace kelvo::history
