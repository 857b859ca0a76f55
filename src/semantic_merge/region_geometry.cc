/*
 * Replaces parts of one decoded picture with the same parts of another and encodes the outcome.
 * Rectangles stay canvas fractions until region_pixel_rect maps them, once for the source and once
 * for the target, so the two pictures may differ in size. load_merge_image runs the whole path:
 * decode both, edit the target's pixels in place, encode the target.
 */
#include "semantic_merge/region_geometry.h"

#include <cmath>
#include <cstring>

#include "analysis/file_extension.h"
#include "previews/bmp_encoder.h"
#include "previews/image_decode.h"
#include "previews/image_encode.h"
#include "previews/image_resample.h"

namespace kelvo::semantic_merge {
namespace {

constexpr float kMinExtent = 1.1920929e-7f;  // 2^-23
constexpr int kJpegQuality = 75;

// Clamped without std::clamp's precondition: a NaN stays NaN, and so is refused later.
float clamp_to(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Zero, negative and NaN values become 0 and huge ones the top of the range, because converting a
// double outside uint32_t's range is undefined behaviour.
uint32_t pixel_edge(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return uint32_t(v);
}

// All four fields must be close: x of 0.1000 and 0.1005 still match, 0.100 and 0.102 do not,
// whatever the other fields say.
bool duplicate_of(const MergeRegionRect& a, const MergeRegionRect& b) {
  auto near = [](float p, float q) { return std::fabs(p - q) < kRegionDuplicateTolerance; };
  return near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) && near(a.height, b.height);
}

// Needs a non-empty image, since `width - 1` would wrap at zero; region_pixel_rect has refused
// such images before compose_region_merge gets here.
previews::RgbaImage cut_out(const previews::RgbaImage& image, const RegionPixelRect& r) {
  const uint32_t x = std::min(r.x, image.width - 1), y = std::min(r.y, image.height - 1);
  const uint32_t w = std::min(r.width, image.width - x), h = std::min(r.height, image.height - y);
  previews::RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(size_t(w) * h * 4);
  // Copied row by row because the piece's rows are shorter than the image's whenever the cut is
  // narrower than the picture.
  for (uint32_t row = 0; row < h; ++row) {
    std::memcpy(out.pixels.data() + size_t(row) * w * 4,
                image.pixels.data() + (size_t(y + row) * image.width + x) * 4, size_t(w) * 4);
  }
  return out;
}

// A piece reaching past the right or bottom edge is cropped, and one starting outside the target
// writes nothing.
void paste(const previews::RgbaImage& piece, previews::RgbaImage& target, uint32_t x, uint32_t y) {
  if (x >= target.width || y >= target.height) return;
  const uint32_t w = std::min(piece.width, target.width - x), h = std::min(piece.height, target.height - y);
  for (uint32_t row = 0; row < h; ++row) {
    std::memcpy(target.pixels.data() + (size_t(y + row) * target.width + x) * 4,
                piece.pixels.data() + size_t(row) * piece.width * 4, size_t(w) * 4);
  }
}

// Only full-size pixels will do, because the merged file takes its dimensions from the decoded
// target.
Result<previews::RgbaImage> decode_full(std::string_view bytes) {
  auto decoded = previews::decode_image(bytes);
  if (!decoded) return std::move(decoded).take_failure();
  // A picture the decoder could only give smaller is over the cap for this merge.
  if (decoded->image.width != decoded->source_width || decoded->image.height != decoded->source_height) {
    return failure("image_too_large");
  }
  return std::move(decoded->image);
}

}  // namespace

Result<MergeRegionRect> normalize_region_rect(const MergeRegionRect& rect) {
  const float x0 = clamp_to(rect.x, 0, 1);
  const float y0 = clamp_to(rect.y, 0, 1);
  // The edge is built from the unclamped x, so a part hanging off the canvas is cut away and not
  // shifted inside: x = -0.1 with width 0.3 keeps 0 to 0.2. The lower bound x0 turns a negative
  // width into zero, which is refused below.
  const float x1 = clamp_to(rect.x + rect.width, x0, 1);
  const float y1 = clamp_to(rect.y + rect.height, y0, 1);
  const float w = x1 - x0;
  const float h = y1 - y0;
  // Written as a negated "greater than" so that NaN, which fails every ordered comparison, is
  // refused too.
  if (!(w > kMinExtent) || !(h > kMinExtent)) return failure("invalid_input");
  return MergeRegionRect{x0, y0, w, h};
}

Result<std::vector<MergeRegionRect>> normalize_region_rects(const std::vector<MergeRegionRect>& rects) {
  std::vector<MergeRegionRect> kept;
  // Rectangles past the limit are not even checked, so an invalid one there causes no failure.
  const size_t n = std::min(rects.size(), kRegionRectsMax);
  for (size_t i = 0; i < n; ++i) {
    auto r = normalize_region_rect(rects[i]);
    if (!r) return std::move(r).take_failure();
    bool seen = false;
    // Compared after normalising and only with kept rectangles, so the first of a group of
    // near-equal ones wins and the order of the list matters.
    for (const MergeRegionRect& k : kept) seen = seen || duplicate_of(*r, k);
    if (!seen) kept.push_back(*r);
  }
  if (kept.empty()) return failure("invalid_input");
  return kept;
}

Result<RegionPixelRect> region_pixel_rect(const MergeRegionRect& rect, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return failure("invalid_input");
  auto n = normalize_region_rect(rect);
  if (!n) return std::move(n).take_failure();
  // With x = 0.25 and width = 0.5 in an image 10 pixels wide, the left edge is floor(2.5) = 2 and
  // the right one ceil(7.5) = 8, which gives 6 pixels. Rounding outwards keeps partly covered
  // pixels in.
  const uint32_t px0 = pixel_edge(std::floor(double(n->x) * width));
  const uint32_t py0 = pixel_edge(std::floor(double(n->y) * height));
  const float right = n->x + n->width;
  const float bottom = n->y + n->height;
  uint32_t px1 = pixel_edge(std::ceil(double(right) * width));
  uint32_t py1 = pixel_edge(std::ceil(double(bottom) * height));
  // Growing to at least one pixel comes before the cut to the image, so the image's edge has the
  // last word.
  px1 = std::min(std::max(px1, px0 + 1), width);
  py1 = std::min(std::max(py1, py0 + 1), height);
  if (px1 <= px0 || py1 <= py0) return failure("invalid_input");
  return RegionPixelRect{px0, py0, px1 - px0, py1 - py0};
}

std::optional<RasterMergeFormat> raster_merge_format(std::string_view file_name) {
  const std::optional<std::string> ext = analysis::file_name_extension(file_name);
  if (!ext) return std::nullopt;
  const std::string& lower = *ext;
  // The comparisons know lower-case names only, so they rely on file_name_extension to have folded
  // the case.
  if (lower == "png") return RasterMergeFormat::png;
  if (lower == "jpg" || lower == "jpeg") return RasterMergeFormat::jpeg;
  if (lower == "webp") return RasterMergeFormat::webp;
  if (lower == "bmp") return RasterMergeFormat::bmp;
  if (lower == "tif" || lower == "tiff") return RasterMergeFormat::tiff;
  return std::nullopt;
}

// A refused rectangle ends the loop with the earlier ones already pasted, so after a failure
// `target` may be half merged; load_merge_image then drops it.
Status compose_region_merge(const previews::RgbaImage& source, previews::RgbaImage& target,
                            const std::vector<MergeRegionRect>& rects) {
  for (const MergeRegionRect& rect : rects) {
    auto from = region_pixel_rect(rect, source.width, source.height);
    if (!from) return std::move(from).take_failure();
    auto to = region_pixel_rect(rect, target.width, target.height);
    if (!to) return std::move(to).take_failure();
    previews::RgbaImage piece = cut_out(source, *from);
    // Half the width of a 200-pixel source is 100 pixels but only 50 in a 100-pixel target, so the
    // piece is scaled. It is cut out first, which keeps pixels outside the rectangle from bleeding
    // in through the filter.
    if (piece.width != to->width || piece.height != to->height) {
      piece = previews::resize_rgba(piece, to->width, to->height, previews::ResampleFilter::kLanczos3);
    }
    paste(piece, target, to->x, to->y);
  }
  return {};
}

Result<std::string> load_merge_image(std::string_view source_bytes, std::string_view target_bytes,
                                     std::string_view file_name, const std::vector<MergeRegionRect>& rects) {
  auto source = decode_full(source_bytes);
  if (!source) return std::move(source).take_failure();
  auto target = decode_full(target_bytes);
  if (!target) return std::move(target).take_failure();
  if (auto composed = compose_region_merge(*source, *target, rects); !composed) {
    return std::move(composed).take_failure();
  }
  // Looked up last, so a failure of the pictures or rectangles is reported ahead of an unsupported
  // extension.
  const auto format = raster_merge_format(file_name);
  if (!format) return failure(std::string(kRasterMergeUnsupportedMessage).c_str());
  switch (*format) {
    case RasterMergeFormat::png: return previews::encode_png_rgba(*target);
    case RasterMergeFormat::jpeg: return previews::encode_jpeg_dropping_alpha(*target, kJpegQuality);
    case RasterMergeFormat::webp: return previews::encode_webp_lossless(*target);
    case RasterMergeFormat::bmp: return previews::encode_bmp_rgba(*target);
    case RasterMergeFormat::tiff: return previews::encode_tiff_rgba(*target);
  }
  // Each named format returns above; this line only answers for an enum value outside the list.
  return failure("image_encode_failed");
}

}  // namespace kelvo::semantic_merge
