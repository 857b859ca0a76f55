/*
 * Passes bytes from a producer to one writing thread through a bounded queue. append fills a piece
 * without the lock and hand_over queues it; run writes pieces in order and returns their emptied
 * strings for refilling. One mutex guards the queue and flags, and one condition variable signals
 * both new pieces and new room.
 */
#include "base/overlapped_file_writer.h"

#include "base/atomic_file.h"

namespace kelvo {

OverlappedFileWriter::OverlappedFileWriter(int fd) : fd_(fd) {
  gathering_.reserve(kPieceBytes);
  thread_ = std::thread([this] { run(); });
}

OverlappedFileWriter::~OverlappedFileWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    abandon_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool OverlappedFileWriter::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // A piece filled mid-call goes out on the next pass: 300000 bytes into an empty piece queue
    // 262144 and leave 37856 gathering.
    if (gathering_.size() == kPieceBytes) {
      std::unique_lock lock(mutex_);
      hand_over(lock);
    }
    const size_t take = std::min(bytes.size(), kPieceBytes - gathering_.size());
    gathering_.append(bytes.data(), take);
    bytes.remove_prefix(take);
  }
  if (gathering_.size() == kPieceBytes) {
    std::unique_lock lock(mutex_);
    hand_over(lock);
  }
  std::lock_guard lock(mutex_);
  return !failed_ && !finished_;
}

// Queues the gathered piece, waiting for room first; the piece is dropped once a
// write failed (nothing more reaches the file).
void OverlappedFileWriter::hand_over(std::unique_lock<std::mutex>& lock) {
  // Failure also ends the wait, because the writing thread has then stopped and frees no more
  // room.
  changed_.wait(lock, [this] { return failed_ || waiting_.size() < kPiecesWaiting; });
  if (!failed_ && !finished_) {
    waiting_.push_back(std::move(gathering_));
    changed_.notify_all();
  }
  if (!spare_.empty()) {
    gathering_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    gathering_ = std::string();
    gathering_.reserve(kPieceBytes);
  }
}

IoStatus OverlappedFileWriter::finish() {
  {
    std::unique_lock lock(mutex_);
    if (finished_) return failure(IoError::with_message(IoErrorKind::other, "writer_finished"));
    if (!gathering_.empty()) hand_over(lock);
    closing_ = true;
  }
  changed_.notify_all();
  // Joined with the mutex released, since run needs it to drain the queue.
  thread_.join();
  std::lock_guard lock(mutex_);
  finished_ = true;
  if (failed_) return failure(*failed_);
  return {};
}

void OverlappedFileWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    // finish lets the queue empty first; the destructor's abandon_ leaves queued pieces unwritten.
    if (abandon_ || (waiting_.empty() && closing_)) return;
    std::string piece = std::move(waiting_.front());
    waiting_.pop_front();
    // Unlocked during the write so that the producer can go on queueing.
    lock.unlock();
    IoStatus wrote = write_all(fd_, piece);
    lock.lock();
    if (!wrote.ok()) {
      failed_ = wrote.error();
      waiting_.clear();
      changed_.notify_all();
      return;
    }
    piece.clear();  // its memory serves again: no fresh pages for every piece
    spare_.push_back(std::move(piece));
    changed_.notify_all();
  }
}

}  // namespace kelvo
