/*
 * Reads an office document whole into memory, extracts its lines of text and hands them to the
 * plain-text tile drawer. render_office_text_tile drives the path: a capped read, office_tile_text
 * for the text, then draw_text_tile, and the first step to fail ends it.
 */
#include "previews/office_text_tile.h"

#include <array>
#include <cerrno>

#include "analysis/office_text_extract.h"
#include "base/atomic_file.h"
#include "previews/text_tile.h"

namespace kelvo::previews {
namespace {

IoError office_tile_failed() { return IoError::with_message(IoErrorKind::other, "preview_failed"); }

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
void cut_at_utf8_character(std::string& text, size_t limit) {
  // Returning early also keeps text[limit] in range for the loop below.
  if (text.size() <= limit) return;
  // Example: "abcdé" is 6 bytes; with a limit of 5, text[5] is a continuation byte and text[4] its
  // lead byte, so end stops at 4 and "abcd" is left.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

bool is_office_document_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 3> kOffice = {"docx", "xlsx", "pptx"};
  for (std::string_view known : kOffice)
    if (ext == known) return true;
  return false;
}

std::optional<std::string> office_tile_text(std::string_view file_name, std::string_view data) {
  const auto document = analysis::office_text_containers(file_name, data);
  if (!document) return std::nullopt;
  std::string text;
  bool first = true;
  for (const auto& container : document->containers) {
    if (container.lines.empty()) continue;
    if (!first) text += '\n';
    first = false;
    for (const auto& line : container.lines) {
      text += line;
      text += '\n';
      // Stops only once past the limit, so at most one line too many is held; the cut after the
      // loops trims it.
      if (text.size() > kTextTileMaxBytes) break;
    }
    if (text.size() > kTextTileMaxBytes) break;
  }
  cut_at_utf8_character(text, kTextTileMaxBytes);
  return text;
}

IoResult<std::string> render_office_text_tile(const std::filesystem::path& path, std::string_view file_name,
                                              uint32_t max_px) {
  auto read = read_file_capped_at(path, kOfficeTileMaxBytes);
  if (!read.ok()) {
    // The reader's size refusal becomes the general failure; its other errors reach the caller
    // unchanged.
    if (read.error().message == "file_too_large") return failure(office_tile_failed());
    return std::move(read).take_failure();
  }
  const std::string& bytes = *read;
  const auto text = office_tile_text(file_name, bytes);
  if (!text) return failure(office_tile_failed());
  auto png = draw_text_tile(*text, max_px);
  if (!png) return failure(IoError::with_message(IoErrorKind::other, png.error()));
  return std::move(*png);
}

}  // namespace kelvo::previews
