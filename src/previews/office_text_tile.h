// The tile an office document (docx, xlsx, pptx) is previewed as: the texts of its
// body, headers, footers, sheets or slides, read as the text comparison reads them,
// one paragraph, cell or text run per line and a blank line between two parts, drawn
// like a plain-text file's tile (text_tile.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace kelvo::previews {

// The largest office document read for its tile.
inline constexpr uint64_t kOfficeTileMaxBytes = 64ull * 1024 * 1024;

// True for the lower-case extensions (no dot) of the office documents: docx, xlsx, pptx.
bool is_office_document_extension(std::string_view ext);

// The text shown on the tile of the document `file_name` whose bytes are `data`: its
// containers' lines, at most kTextTileMaxBytes of it (cut at a character). None when
// the document cannot be read (not a readable archive, no part with text).
std::optional<std::string> office_tile_text(std::string_view file_name, std::string_view data);

// The PNG tile of the office document at `path`, known in the history as `file_name`.
// Errors: the operating system's error when it cannot be opened or read;
// (other, "preview_failed") when it is larger than kOfficeTileMaxBytes or cannot be
// read as its kind; the tile's own errors (draw_text_tile).
IoResult<std::string> render_office_text_tile(const std::filesystem::path& path, std::string_view file_name,
                                              uint32_t max_px);

}  // namespace kelvo::previews
