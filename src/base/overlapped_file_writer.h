// Writes a stream of bytes to an open file on a thread of its own, so that whoever
// produces the bytes (a download reading its socket) never waits for the file's
// writes: the bytes are gathered into pieces of 256 KiB and at most eight pieces wait
// to be written (2 MiB), so a producer faster than the disk waits for room, never
// grows memory without bound.
//
// The first failed write ends the writing: later appends return false at once, and
// finish() returns that failure. The descriptor stays the caller's (never closed
// here); it is written at its own offset, in the order the bytes came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io_error.h"

namespace kelvo {

class OverlappedFileWriter {
 public:
  static constexpr size_t kPieceBytes = 262144;
  static constexpr size_t kPiecesWaiting = 8;

  explicit OverlappedFileWriter(int fd);
  // Abandons what has not been written and joins the thread (as finish() without the
  // wait for the rest when it was not called).
  ~OverlappedFileWriter();
  OverlappedFileWriter(const OverlappedFileWriter&) = delete;
  OverlappedFileWriter& operator=(const OverlappedFileWriter&) = delete;

  // Takes `bytes` to be written; false once a write has failed (nothing more is taken).
  bool append(std::string_view bytes);

  // Writes what is left, waits for all of it and ends the thread: success when every
  // byte appended reached the file, else the first failure. Called once; appends after
  // it fail.
  IoStatus finish();

 private:
  void run();
  void hand_over(std::unique_lock<std::mutex>& lock);

  const int fd_;
  std::string gathering_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::vector<std::string> spare_;  // written pieces, their memory kept for the next ones
  std::optional<IoError> failed_;
  bool closing_ = false;
  bool abandon_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace kelvo
