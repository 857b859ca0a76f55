// The thumbnail worker's queue, as the worker's layer installs it in the Services
// (Services::provide<VersionThumbQueue>). Until one is installed, queuing does nothing:
// a version then simply has no rendered thumbnail.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"

namespace kelvo::previews {

// What the capture proved of the source file it read: the file's stamp (device, inode,
// size, modification and change times in nanoseconds), the same before and after the
// read that gave the version its contentHash, and that contentHash as recorded. While
// the file keeps this stamp it holds the version's bytes.
struct VersionThumbSourceProof {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  std::string content_hash;
  bool operator==(const VersionThumbSourceProof&) const = default;
};

class VersionThumbDrawing;  // version_thumb_drawing.h

// What the worker needs to render and store one version's thumbnails.
struct VersionThumbJob {
  std::filesystem::path data_root;
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  std::optional<std::filesystem::path> source_path;  // the file the version was recorded from
  std::optional<VersionThumbSourceProof> source_proof;  // of source_path's file, when proven
  // The pictures drawn while the version was stored, recorded when they stand for it.
  std::shared_ptr<const VersionThumbDrawing> drawing;
};

enum class ThumbQueuePriority { normal, priority };

class VersionThumbQueue {
 public:
  virtual ~VersionThumbQueue() = default;
  // Puts `job` on the priority or the normal queue and wakes the worker. Never blocks
  // on rendering; never fails.
  virtual void enqueue(VersionThumbJob job, ThumbQueuePriority priority) = 0;
  // Takes a drawing its holder lets go, to let it go on the queue's own thread: the
  // last holder of a drawing waits for the picture being drawn. Here (a queue without a
  // thread) it is let go at once.
  virtual void let_go(std::shared_ptr<const VersionThumbDrawing> drawing);
};

// Hands `job` to the installed queue; nothing when none is installed.
void version_thumb_enqueue(const AppState& state, VersionThumbJob job, ThumbQueuePriority priority);

// Lets go of `drawing` without waiting for it: when this was its last holder, it is
// told to stop and handed to the installed queue (VersionThumbQueue::let_go); let go
// here when none is installed.
void version_thumb_let_go(const AppState& state, std::shared_ptr<const VersionThumbDrawing> drawing);

// A drawing a capture holds until it hands it to its job: when it goes without being
// taken (the drawing thrown away, on any path), it is let go by version_thumb_let_go,
// so that the capture never waits for a picture under its locks.
class HeldThumbDrawing {
 public:
  HeldThumbDrawing(const AppState& state, std::shared_ptr<const VersionThumbDrawing> drawing)
      : state_(state), drawing_(std::move(drawing)) {}
  ~HeldThumbDrawing() { version_thumb_let_go(state_, std::move(drawing_)); }
  HeldThumbDrawing(const HeldThumbDrawing&) = delete;
  HeldThumbDrawing& operator=(const HeldThumbDrawing&) = delete;

  explicit operator bool() const { return drawing_ != nullptr; }
  // The drawing, for its job; none held after.
  std::shared_ptr<const VersionThumbDrawing> take() { return std::move(drawing_); }

 private:
  const AppState& state_;
  std::shared_ptr<const VersionThumbDrawing> drawing_;
};

}  // namespace kelvo::previews
