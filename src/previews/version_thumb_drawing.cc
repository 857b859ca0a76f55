#include "previews/version_thumb_drawing.h"

#include <sys/stat.h>

#include <atomic>

#include <system_error>
#include <utility>

#include "analysis/file_extension.h"
#include "base/unique_fd.h"
#include "previews/image_decode.h"
#include "previews/platform_preview.h"
#include "previews/preview_acceptance.h"
#include "previews/thumb_frame.h"

namespace kelvo::previews {
namespace {

// The drawings held now (see kVersionThumbDrawingsHeldMax).
std::atomic<unsigned> drawings_held{0};

bool is_photoshop(std::string_view file_name) {
  const auto ext = analysis::file_name_extension(file_name);
  return ext && (*ext == "psd" || *ext == "psb");
}

// One picture of `source` at `side` on the frame (found from the picture itself when
// `frame_w` is 0), accepted by the acceptance rule; none otherwise.
std::optional<std::string> draw_framed(const std::filesystem::path& source, std::string_view file_name,
                                       uint32_t side, uint32_t& frame_w, uint32_t& frame_h,
                                       uint32_t* own_long_side = nullptr) {
  auto rendered = render_platform_preview_with_source(source, file_name, side);
  if (!rendered || rendered->png.empty()) return std::nullopt;
  if (own_long_side != nullptr) *own_long_side = rendered->own_long_side;
  std::string png = std::move(rendered->png);
  if (frame_w == 0 || frame_h == 0) {
    auto own = decode_image(png, 1);
    if (own && own->source_width != 0 && own->source_height != 0) {
      frame_w = own->source_width;
      frame_h = own->source_height;
    }
  }
  if (frame_w != 0 && frame_h != 0) {
    if (auto framed = render_into_thumb_frame(png, frame_w, frame_h, side)) png = std::move(framed).value();
  }
  if (png.empty() || !is_valid_preview_png(png, file_name)) return std::nullopt;
  return png;
}

}  // namespace

std::optional<VersionThumbSourceProof> thumb_source_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  VersionThumbSourceProof stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

bool same_thumb_source_stamp(const VersionThumbSourceProof& a, const VersionThumbSourceProof& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

std::optional<DrawnVersionThumb> draw_version_thumb_pictures(int file, std::string_view file_name, uint32_t frame_w,
                                                             uint32_t frame_h, const std::atomic<bool>* cancelled) {
  const auto stopped = [cancelled] { return cancelled && cancelled->load(std::memory_order_relaxed); };
  if (stopped()) return std::nullopt;
  const auto before = thumb_source_stamp(file);
  if (!before) return std::nullopt;
  if (const auto most = platform_preview_max_source_bytes(file_name); most && before->size > *most) return std::nullopt;
  const std::filesystem::path source = "/proc/self/fd/" + std::to_string(file);
  DrawnVersionThumb drawn;
  drawn.frame_w = frame_w;
  drawn.frame_h = frame_h;
  uint32_t own_long_side = 0;
  auto normal =
      draw_framed(source, file_name, kVersionThumbNormalSide, drawn.frame_w, drawn.frame_h, &own_long_side);
  if (!normal) return std::nullopt;
  drawn.normal_png = std::move(*normal);
  if (stopped()) return std::nullopt;
  // A picture smaller than the high-quality side is drawn at its own size, never enlarged.
  if (auto hq = draw_framed(source, file_name, version_thumb_hq_side(own_long_side), drawn.frame_w, drawn.frame_h))
    drawn.hq_png = std::move(*hq);
  // Drawn while the file changed: other bytes' picture, or a mixture.
  const auto after = thumb_source_stamp(file);
  if (!after || !same_thumb_source_stamp(*before, *after)) return std::nullopt;
  drawn.stamp = *before;
  return drawn;
}

std::shared_ptr<const VersionThumbDrawing> VersionThumbDrawing::start(int file, std::string file_name,
                                                                      uint32_t frame_w, uint32_t frame_h) {
  UniqueFd owned(file);
  if (!owned.valid() || !platform_preview_may_draw(file_name) || is_photoshop(file_name)) return nullptr;
  if (drawings_held.fetch_add(1) >= kVersionThumbDrawingsHeldMax) {
    drawings_held.fetch_sub(1);
    return nullptr;
  }
  std::shared_ptr<VersionThumbDrawing> drawing(new VersionThumbDrawing());  // gives the count back when it goes
  auto fd = std::make_shared<UniqueFd>(std::move(owned));
  try {
    drawing->drawn_ = std::async(std::launch::async, [fd, name = std::move(file_name), frame_w, frame_h,
                                                      cancelled = drawing->cancelled_]() mutable {
                        auto drawn = draw_version_thumb_pictures(fd->get(), name, frame_w, frame_h, cancelled.get());
                        fd.reset();  // the user's file is not held open while the pictures wait for their job
                        return drawn;
                      }).share();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return drawing;
}

VersionThumbDrawing::~VersionThumbDrawing() {
  // Nobody can ask for the pictures any more: the drawing stops at its next picture,
  // and ends before its count goes back (the future's last holder waits for it).
  cancelled_->store(true, std::memory_order_relaxed);
  drawn_ = {};
  drawings_held.fetch_sub(1);
}

void VersionThumbDrawing::stop() const { cancelled_->store(true, std::memory_order_relaxed); }

const std::optional<DrawnVersionThumb>& VersionThumbDrawing::pictures() const { return drawn_.get(); }

}  // namespace kelvo::previews
