// A version's thumbnails drawn while the capture stores and commits it: the pictures
// are drawn on a thread of their own from the file the capture reads, and the
// thumbnail job (version_thumb_job.h) only records them once the version is
// committed. A drawing stands for the version only when the file kept one stamp
// (device, inode, size, modification and change times) through the drawing, and that
// stamp is the one the capture proved for the version's contentHash; otherwise the job
// draws the picture itself, as without a drawing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "previews/version_thumb_queue.h"

namespace kelvo::previews {

// The sides a version's normal and high-quality thumbnails are drawn at.
inline constexpr uint32_t kVersionThumbNormalSide = 640;
inline constexpr uint32_t kVersionThumbHqSide = 1280;

// The side the high-quality thumbnail of a picture whose own longer side is
// `own_long_side` is drawn at: kVersionThumbHqSide, or the picture's own side when that
// is smaller (a picture is never enlarged beyond its own size); kVersionThumbHqSide for
// 0 (a drawing without such a size).
inline uint32_t version_thumb_hq_side(uint32_t own_long_side) {
  return own_long_side != 0 && own_long_side < kVersionThumbHqSide ? own_long_side : kVersionThumbHqSide;
}

// The pictures drawn, laid out on the frame they name, and the stamp the file kept
// while they were drawn (content_hash empty: the drawing knows no hash).
struct DrawnVersionThumb {
  std::string normal_png;  // at the normal side, accepted by the acceptance rule
  std::string hq_png;      // at the high-quality side; empty when that drawing failed
  uint32_t frame_w = 0;
  uint32_t frame_h = 0;
  VersionThumbSourceProof stamp;
};

// The stamp of the open regular file `fd` (device, inode, size, modification and
// change times; content_hash empty); none when it cannot be read or is not a regular file.
std::optional<VersionThumbSourceProof> thumb_source_stamp(int fd);

// Whether `a` and `b` name the same file as it was (the stamp only, not the hash).
bool same_thumb_source_stamp(const VersionThumbSourceProof& a, const VersionThumbSourceProof& b);

// At most this many drawings are held at once in the process (drawing, or drawn and
// waiting for their job); a capture while they are has none started, and its job draws
// the picture as before. So a burst of captures holds no more pictures than this.
inline constexpr unsigned kVersionThumbDrawingsHeldMax = 2;

class VersionThumbDrawing {
 public:
  // Starts drawing the file open as `file` (a descriptor this takes over), known in
  // the history as `file_name`, on a thread of its own: at the normal and the
  // high-quality side, on the frame `frame_w` x `frame_h` (the document's; 0 x 0 when
  // it has none, then the normal picture's own size). None for a kind that has no
  // picture (platform_preview_may_draw), a Photoshop document (its pictures come from
  // its header and the job's composite), an invalid descriptor, or when no thread can
  // be started, or while kVersionThumbDrawingsHeldMax are held. A file larger than its kind is drawn from gives no pictures.
  static std::shared_ptr<const VersionThumbDrawing> start(int file, std::string file_name, uint32_t frame_w,
                                                          uint32_t frame_h);

  // Waits for the drawing; the pictures, or none when nothing could be drawn or the
  // file changed while it was.
  const std::optional<DrawnVersionThumb>& pictures() const;

  // Tells the drawing to stop at its next picture (its pictures are then none): for a
  // last holder about to let it go (previews::version_thumb_let_go).
  void stop() const;

  // Waits for the drawing's thread to end; a drawing nobody waited for is told to stop
  // first, so the wait is at most the picture being drawn (not both sides). A capture
  // never lets go of one itself: it hands it to the thumbnail worker
  // (version_thumb_queue.h).
  ~VersionThumbDrawing();
  VersionThumbDrawing(const VersionThumbDrawing&) = delete;
  VersionThumbDrawing& operator=(const VersionThumbDrawing&) = delete;

 private:
  VersionThumbDrawing() = default;
  std::shared_future<std::optional<DrawnVersionThumb>> drawn_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// The pictures drawn from `file` (see start), on the calling thread; none as soon as
// `cancelled` (when given) is set between the pictures.
std::optional<DrawnVersionThumb> draw_version_thumb_pictures(int file, std::string_view file_name, uint32_t frame_w,
                                                             uint32_t frame_h,
                                                             const std::atomic<bool>* cancelled = nullptr);

}  // namespace kelvo::previews
