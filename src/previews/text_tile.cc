#include "previews/text_tile.h"

#include <cairo.h>
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "previews/png_codec.h"

namespace kelvo::previews {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xc0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(char(0xe0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(char(0x80 | (c & 0x3f)));
  } else {
    out.push_back(char(0xf0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(char(0x80 | (c & 0x3f)));
  }
}

std::string utf16le_to_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  const size_t units = b.size() / 2;
  auto unit = [&](size_t i) { return char32_t(uint8_t(b[i * 2])) | char32_t(uint8_t(b[i * 2 + 1])) << 8; };
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
      append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// The paragraphs of `text` that can reach the tile's box of `box` pixels: each takes
// at least one line and no line is shorter than half the character height, so a
// paragraph after the first box / (char_height / 2) + 1 starts below the bottom edge,
// where the clip hides it, whatever it holds. Laying those out too (up to 48 KiB of
// short lines) cost far more than the drawing. Only "\n" is counted, so the cut never
// falls inside a "\r\n".
std::string_view paragraphs_reaching_the_box(std::string_view text, uint32_t box, uint32_t char_height) {
  const size_t reaching = box / std::max<uint32_t>(char_height / 2, 1) + 2;
  size_t at = 0;
  for (size_t n = 0; n < reaching; ++n) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return text;
    ++at;
  }
  return text.substr(0, at);
}

}  // namespace

TextTileGeometry text_tile_geometry(uint32_t max_px) {
  const uint32_t side = std::clamp<uint32_t>(max_px, 64, 1280);
  return {side, std::clamp<uint32_t>(side / 22, 12, 28), std::clamp<uint32_t>(side / 18, 8, 24)};
}

std::string decode_text_tile_bytes(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xff\xfe") return utf16le_to_utf8(bytes.substr(2));
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xef\xbb\xbf") return utf8_lossy(bytes.substr(3));
  return utf8_lossy(bytes);
}

Result<std::string> draw_text_tile(std::string_view text, uint32_t max_px) {
  const TextTileGeometry g = text_tile_geometry(max_px);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(g.side), int(g.side));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return failure("preview_failed");
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (!text.empty()) {
    const int box = int(g.side - 2 * g.margin);
    cairo_rectangle(cr, g.margin, g.margin, box, box);
    cairo_clip(cr);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    // The same tile whatever the process's language: Korean forms and a Korean-capable
    // face (Malgun Gothic where installed, else Noto Sans CJK KR), never a fallback
    // chosen by the locale in force when the font map was first asked.
    pango_context_set_language(pango_layout_get_context(layout), pango_language_from_string("ko"));
    pango_layout_context_changed(layout);
    PangoFontDescription* font = pango_font_description_from_string("Malgun Gothic, Noto Sans CJK KR");
    pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font, double(g.char_height) * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, box * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    const std::string_view shown = paragraphs_reaching_the_box(text, uint32_t(box), g.char_height);
    pango_layout_set_text(layout, shown.data(), int(std::min<size_t>(shown.size(), INT32_MAX)));
    cairo_set_source_rgb(cr, 30 / 255.0, 30 / 255.0, 30 / 255.0);
    cairo_move_to(cr, g.margin, g.margin);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  RgbImage image{g.side, g.side, std::vector<uint8_t>(size_t(g.side) * g.side * 3)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (uint32_t y = 0; y < g.side; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    uint8_t* out = image.pixels.data() + size_t(y) * g.side * 3;
    for (uint32_t x = 0; x < g.side; ++x) {
      out[x * 3] = uint8_t(row[x] >> 16);
      out[x * 3 + 1] = uint8_t(row[x] >> 8);
      out[x * 3 + 2] = uint8_t(row[x]);
    }
  }
  cairo_surface_destroy(surface);
  return encode_png_rgb(image);
}

IoResult<std::string> render_text_tile(const std::filesystem::path& path, uint32_t max_px) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failure(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(IoError::from_errno(errno));
  std::string bytes(size_t(std::min<uint64_t>(uint64_t(std::max<off_t>(st.st_size, 0)), kTextTileMaxBytes)), '\0');
  ssize_t got = 0;
  if (!bytes.empty()) {
    got = ::read(fd.get(), bytes.data(), bytes.size());
    if (got < 0) return failure(IoError::from_errno(errno));
  }
  bytes.resize(size_t(got));
  auto png = draw_text_tile(decode_text_tile_bytes(bytes), max_px);
  if (!png) return failure(IoError::with_message(IoErrorKind::other, png.error()));
  return std::move(*png);
}

}  // namespace kelvo::previews
