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
};

// Hands `job` to the installed queue; nothing when none is installed.
void version_thumb_enqueue(const AppState& state, VersionThumbJob job, ThumbQueuePriority priority);

}  // namespace kelvo::previews
