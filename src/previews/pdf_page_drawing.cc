/*
 * Draws page one with poppler and copies it into a plain RGBA image. draw_pdf_first_page opens the
 * document, works out the resolution from the page's turned size, checks the pixel count before
 * rendering and converts the pixels row by row. pdf_page_answer packs that image, or the error
 * code, into the bytes read_pdf_page_answer takes apart, so the two have to change together.
 */
#include "previews/pdf_page_drawing.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace kelvo::previews {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

// The error function is global to the process, so setting it once is enough, also when several
// threads draw.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&ignore_poppler_message, nullptr); });
}

}  // namespace

Result<RgbaImage> draw_pdf_first_page(std::string_view bytes, uint32_t max_px) {
  if (max_px == 0) return failure("invalid_input");
  if (bytes.size() > kPdfPreviewMaxBytes) return failure("pdf_too_large");
  quiet_poppler();
  // poppler reads the caller's bytes in place, so they must stay valid until document is destroyed
  // at the end of this function. The 256 MiB cap above keeps the size within int.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), int(bytes.size())));
  if (!document || document->is_locked() || document->pages() < 1) return failure("pdf_not_readable");
  std::unique_ptr<poppler::page> page(document->create_page(0));
  if (!page) return failure("pdf_not_readable");
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  // The box is the unturned page's; the renderer turns the page as its /Rotate asks.
  const bool turned = page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
  const double width_pt = turned ? box.height() : box.width();
  const double height_pt = turned ? box.width() : box.height();
  // Written as a negated test so that a NaN side is refused too.
  if (!(width_pt > 0 && height_pt > 0) || !std::isfinite(width_pt) || !std::isfinite(height_pt)) {
    return failure("pdf_not_readable");
  }
  const double longer = std::max(width_pt, height_pt);
  // Points are 1/72 inch. A page of 595 x 842 points at max_px 256 gives 72 * 256 / 842 = about
  // 21.9 dpi, hence 181 x 256 pixels.
  const double dpi = 72.0 * max_px / longer;
  const uint64_t w = std::max<uint64_t>(uint64_t(std::llround(width_pt * dpi / 72.0)), 1);
  const uint64_t h = std::max<uint64_t>(uint64_t(std::llround(height_pt * dpi / 72.0)), 1);
  // A square page passes up to max_px 2828 (7,997,584 pixels) and fails at 2829. Passing also
  // means both sides fit the int casts below.
  if (w * h > kPdfPreviewMaxPixels) return failure("pdf_too_large");
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_paper_color(0xffffffff);
  const poppler::image drawn = renderer.render_page(page.get(), dpi, dpi, 0, 0, int(w), int(h));
  if (!drawn.is_valid() || drawn.width() <= 0 || drawn.height() <= 0 ||
      drawn.format() != poppler::image::format_argb32) {
    return failure("pdf_render_failed");
  }
  RgbaImage out;
  out.width = uint32_t(drawn.width());
  out.height = uint32_t(drawn.height());
  out.pixels.resize(size_t(out.width) * out.height * 4);
  const char* data = drawn.const_data();
  // Rows may be padded, so the source steps by bytes_per_row while the output is packed at width *
  // 4.
  const size_t stride = size_t(drawn.bytes_per_row());
  for (uint32_t y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(data + y * stride);
    uint8_t* dst = out.pixels.data() + size_t(y) * out.width * 4;
    for (uint32_t x = 0; x < out.width; ++x) {
      // Premultiplied, blue first in memory; on white paper every pixel is opaque.
      const uint8_t* p = row + x * 4;
      const uint8_t a = p[3];
      // Colour 64 at alpha 128 becomes 64 * 255 / 128 = 127; min keeps a colour above its alpha
      // from wrapping past 255, and alpha 0 gives white.
      const auto unpremultiply = [a](uint8_t v) { return a == 0 ? uint8_t(255) : uint8_t(std::min(255, v * 255 / a)); };
      dst[x * 4] = unpremultiply(p[2]);
      dst[x * 4 + 1] = unpremultiply(p[1]);
      dst[x * 4 + 2] = unpremultiply(p[0]);
      dst[x * 4 + 3] = 255;
    }
  }
  return out;
}

std::string pdf_page_answer(std::string_view bytes, uint32_t max_px) {
  auto page = draw_pdf_first_page(bytes, max_px);
  if (!page) return "error " + page.error() + "\n";
  std::string answer = "ok " + std::to_string(page->width) + " " + std::to_string(page->height) + "\n";
  answer.append(reinterpret_cast<const char*>(page->pixels.data()), page->pixels.size());
  return answer;
}

}  // namespace kelvo::previews
