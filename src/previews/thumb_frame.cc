/*
 * Gives a file's previews a common canvas by settling one frame size and drawing each picture
 * centred on it. A frame already in the history document wins; otherwise one is found from the
 * source file's header or the preview itself and put into the document through the open handle.
 * The frame is then reduced to a canvas for the requested side, and the picture is decoded, scaled
 * and blended onto it. The overloads taking an AppState wrap the handle versions in one open and
 * commit, while the handle versions leave the commit to their caller.
 */
#include "previews/thumb_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"
#include "history/versions/version_paths.h"
#include "previews/image_blend.h"
#include "previews/image_decode.h"
#include "previews/image_resample.h"
#include "previews/psd_embedded_thumbnail.h"

namespace kelvo::previews {
namespace {

constexpr size_t kPsdHeaderReadBytes = 64 * 1024;

// An absent side and a zero side both count as unknown, so a true answer also means both optionals
// can be dereferenced.
bool frame_known(const history::LocalHistory& doc) {
  return doc.thumb_frame_w.value_or(0) != 0 && doc.thumb_frame_h.value_or(0) != 0;
}

std::optional<PsdCanvasSize> psd_source_canvas(const std::filesystem::path& source) {
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string head(kPsdHeaderReadBytes, '\0');
  const ssize_t got = ::read(fd.get(), head.data(), head.size());
  // In the PSD format the height and width fields end at byte 22, so a shorter read, or a failed
  // one (-1), cannot give a canvas.
  if (got < 22) return std::nullopt;
  head.resize(size_t(got));
  auto size = psd_header_canvas_size(head);
  if (!size || size->width == 0 || size->height == 0) return std::nullopt;
  return size;
}

}  // namespace

// The longer side becomes `max_px` and the other follows the ratio: 4000 x 3000 at 256 gives 256 *
// 3000 / 4000 = 192, so 256 x 192. A square frame takes the last branch. The products are 64-bit
// because two 32-bit sides can overflow, and the minimum of 1 keeps very thin frames from losing a
// side, as 10000 x 10 at 256 would floor to 0.
FrameCanvas frame_fit(uint32_t frame_w, uint32_t frame_h, uint32_t max_px) {
  if (max_px == 0) return {1, 1};
  if (frame_w == 0 || frame_h == 0) return {max_px, max_px};
  if (frame_w < frame_h) return {uint32_t(std::max<uint64_t>(1, uint64_t(max_px) * frame_w / frame_h)), max_px};
  return {max_px, uint32_t(std::max<uint64_t>(1, uint64_t(max_px) * frame_h / frame_w))};
}

bool record_thumb_frame_size(history::FileHistory& history, uint32_t width, uint32_t height) {
  // A field of the document: a partial handle holds it, and stays partial.
  if (width == 0 || height == 0 || frame_known(history.newest())) return false;
  // Both sides are set in one edit, since a document with only one of them counts as having no
  // frame.
  history.edit_fields([&](history::LocalHistory& head) {
    head.thumb_frame_w = width;
    head.thumb_frame_h = height;
  });
  return true;
}

void record_thumb_frame_size(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                             std::string_view drive_id, std::string_view file_name, uint32_t width,
                             uint32_t height) {
  if (width == 0 || height == 0) return;
  // A document that cannot be read is left untouched: the open fails.
  auto history = history::FileHistory::open_for_write(state, drive_id, history::FileKey::of(file_name));
  if (!history.ok()) return;
  // The commit is skipped when the frame was already known, so repeated calls do not rewrite the
  // document.
  if (record_thumb_frame_size(*history, width, height)) (void)history->commit(pools);
}

Result<std::string> render_into_thumb_frame(std::string_view picture, uint32_t frame_w, uint32_t frame_h,
                                            uint32_t max_px) {
  const FrameCanvas canvas_size = frame_fit(frame_w, frame_h, max_px);
  // The canvas's longer side is passed as the size wanted from the decoder, since no more detail
  // than that can be shown.
  auto decoded = decode_image(picture, std::max(canvas_size.width, canvas_size.height));
  if (!decoded) return failure("thumb_frame_decode:" + decoded.error());
  RgbaImage canvas = filled_rgba(canvas_size.width, canvas_size.height, 0, 0, 0, 0);
  const uint32_t w = decoded->source_width, h = decoded->source_height;
  if (w != 0 && h != 0 && decoded->image.width != 0 && decoded->image.height != 0) {
    // The fit is taken from the source size, not from the decoded image, whose sides may differ;
    // the image is resized below only when it does not already match the fitted size.
    const PictureSize size =
        scale_to_fit(w, h, canvas_size.width, canvas_size.height, ScalePrecision::kSingle);
    const RgbaImage& image = decoded->image;
    const RgbaImage scaled = image.width == size.width && image.height == size.height
                                 ? image
                                 : resize_rgba(image, size.width, size.height,
                                               preview_filter(image.width, image.height, size.width, size.height));
    // The comparison guards the unsigned subtraction. A square picture on a 256 x 192 canvas is
    // fitted to 192 x 192 and lands at x = 64 / 2 = 32, y = 0.
    const int64_t x = canvas_size.width > size.width ? (canvas_size.width - size.width) / 2 : 0;
    const int64_t y = canvas_size.height > size.height ? (canvas_size.height - size.height) / 2 : 0;
    blend_over(canvas, scaled, x, y);
  }
  auto png = encode_png_rgba(canvas);
  if (!png) return failure("thumb_frame_encode:" + png.error());
  return std::move(*png);
}

Result<std::string> frame_rendered_preview(history::FileHistory& history, std::string_view png, uint32_t max_px,
                                           const std::optional<std::filesystem::path>& source) {
  if (png.empty() || max_px == 0) return std::string(png);
  const history::LocalHistory& doc = history.newest();  // its fields: a partial handle holds them
  uint32_t frame_w = 0, frame_h = 0;
  if (frame_known(doc)) {
    frame_w = *doc.thumb_frame_w;
    frame_h = *doc.thumb_frame_h;
  } else {
    std::optional<PsdCanvasSize> psd;
    // The header canvas is preferred over the preview's own size because a rendered preview may be
    // smaller than the document. An unreadable header falls through to the preview.
    if (source && history::is_psd_or_psb(history.file_name())) psd = psd_source_canvas(*source);
    if (psd) {
      frame_w = psd->width;
      // Only the source size is used from this decode, so a side of 1 is asked for.
      frame_h = psd->height;
    } else if (auto own = decode_image(png, 1); own && own->source_width != 0 && own->source_height != 0) {
      frame_w = own->source_width;
      frame_h = own->source_height;
    } else {
      return std::string(png);
    }
    // Both sides are nonzero and the document had no frame, so this does record; later previews
    // then take the first branch.
    record_thumb_frame_size(history, frame_w, frame_h);
  }
  return render_into_thumb_frame(png, frame_w, frame_h, max_px);
}

Result<std::string> frame_rendered_preview(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                           std::string_view drive_id, std::string_view file_name,
                                           std::string_view png, uint32_t max_px,
                                           const std::optional<std::filesystem::path>& source) {
  if (png.empty() || max_px == 0) return std::string(png);
  auto history = history::FileHistory::open_for_write(state, drive_id, history::FileKey::of(file_name));
  if (!history.ok()) return std::string(png);
  // The result is held until after the commit, so a newly found frame is saved even when rendering
  // onto it failed.
  auto framed = frame_rendered_preview(*history, png, max_px, source);
  (void)history->commit(pools);
  return framed;
}

}  // namespace kelvo::previews
