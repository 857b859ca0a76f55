// The square tile a plain-text or source file is previewed as: its first 48 KiB drawn
// dark grey on white, word-wrapped inside a margin and clipped at the bottom, with
// Cairo and Pango (the face "Malgun Gothic", which fontconfig replaces by an installed
// face that has the characters, such as Noto Sans CJK KR for Korean).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace kelvo::previews {

// The most bytes of a text file that are read.
inline constexpr uint64_t kTextTileMaxBytes = 49152;

// The tile's geometry for a requested `max_px`: side clamp(max_px, 64, 1280), character
// height clamp(side / 22, 12, 28), margin clamp(side / 18, 8, 24).
struct TextTileGeometry {
  uint32_t side = 0;
  uint32_t char_height = 0;
  uint32_t margin = 0;
  bool operator==(const TextTileGeometry&) const = default;
};
TextTileGeometry text_tile_geometry(uint32_t max_px);

// The text of the bytes read from a file: UTF-16 little-endian after FF FE (a trailing
// odd byte dropped, lone surrogates U+FFFD), UTF-8 after EF BB BF (mark removed), else
// UTF-8; invalid sequences become U+FFFD. Returned as UTF-8.
std::string decode_text_tile_bytes(std::string_view bytes);

// The PNG tile of `text` (UTF-8) for `max_px`. Errors: "preview_failed" when Cairo
// cannot make its surface, "png_encode_failed".
Result<std::string> draw_text_tile(std::string_view text, uint32_t max_px);

// The tile of the text file at `path`: at most kTextTileMaxBytes read once. The
// operating system's error when the file cannot be opened, examined or read.
IoResult<std::string> render_text_tile(const std::filesystem::path& path, uint32_t max_px);

}  // namespace kelvo::previews
