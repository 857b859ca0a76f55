// Turning a file on disk into a small PNG preview, by the kind its name gives:
// Photoshop documents (their merged composite, else the JPEG in their header), raster
// pictures (PNG, JPEG, BMP, TIFF, WebP; the decoder chosen by the bytes), plain text or
// source files (a text tile) and office documents (the tile of their texts). Calls
// share no state and may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace kelvo::previews {

// The most bytes of a Photoshop document read to find its header thumbnail, and of a
// raster picture read to decode it.
inline constexpr uint64_t kPsdThumbnailReadMaxBytes = 16ull * 1024 * 1024;
inline constexpr uint64_t kImageFileMaxBytes = 512ull * 1024 * 1024;

// True for the lower-case extensions (no dot) drawn as a text tile: md js ts rs py go
// txt mdx xml htm css mjs cjs tsx jsx yml csv log sql json html yaml java jsonc swift.
bool is_text_file_extension(std::string_view ext);

// True when `file_name`'s extension names a kind render_platform_preview draws; false
// for any other kind and for a name without an extension (a version is drawn through a
// descriptor's path, "/proc/self/fd/<n>", which has none to decide by), so nothing of
// such a file need be read or materialised for a picture.
bool platform_preview_may_draw(std::string_view file_name);

// The largest file of `file_name`'s kind render_platform_preview draws (it refuses a
// larger one after reading up to that much): a raster picture kImageFileMaxBytes, a
// PDF or Illustrator file kPdfPreviewMaxBytes, an office document kOfficeTileMaxBytes.
// None for a Photoshop document or a text file, whose renderers read only the parts
// they draw from, and for a kind not drawn.
std::optional<uint64_t> platform_preview_max_source_bytes(std::string_view file_name);

// A PNG preview of the file at `path` known in the history as `file_name` (its
// lower-case extension picks the kind; without one, the extension of `path`):
//  - psd, psb: render_psd_preview;
//  - png jpg jpeg bmp tif tiff webp: the picture fitted into a `max_px` square, aspect
//    kept, small pictures enlarged (linear filter);
//  - a text extension: the text tile;
//  - docx, xlsx, pptx: the tile of the document's texts (office_text_tile.h);
//  - pdf, and ai with PDF content ("%PDF" in its first KiB): its first page drawn with
//    its longer side `max_px` (pdf_first_page.h; at most kPdfPreviewMaxBytes read); an
//    Illustrator file without PDF content is not supported.
// Errors (kind, message): (invalid_input, "max_px") for `max_px` 0, before the file is
// looked at; (not_found, "preview_failed") when `path` is missing or a folder;
// (other, "preview_failed") when a document, picture or tile gives nothing (an office
// document that does not read as one);
// (other, "png_encode_failed") when the encoder refuses; the operating system's error
// when a text file cannot be read; (unsupported, "preview_not_supported") for any
// other kind.
IoResult<std::string> render_platform_preview(const std::filesystem::path& path, std::string_view file_name,
                                              uint32_t max_px);

// What a preview was made from, named in the timing lines of the preview so that a
// picture standing in for a missing composite can be told from the real one (and
// replaced when a better one can be made).
enum class PreviewSource {
  composite,                      // the merged composite of a Photoshop document
  layers,                         // its layers composed, the document holding no composite
  header_thumbnail,               // its header JPEG, the composite failing
  header_thumbnail_no_composite,  // its header JPEG, the document holding no composite
  picture,                        // a raster picture's own pixels
  text_tile,
  office_tile,
  pdf_page,  // the first page of a PDF or PDF-compatible Illustrator file
};
std::string_view preview_source_name(PreviewSource source);

struct PlatformPreview {
  std::string png;
  PreviewSource source = PreviewSource::composite;
  // The longer side of the raster picture drawn, at its own size (before it was fitted
  // to `max_px`); 0 for a drawing that has no such size (a Photoshop document, a tile,
  // a page).
  uint32_t own_long_side = 0;
};

// render_platform_preview with the source of its picture.
IoResult<PlatformPreview> render_platform_preview_with_source(const std::filesystem::path& path,
                                                              std::string_view file_name, uint32_t max_px);

// A Photoshop document's preview: its header and image resources are read first (at
// most kPsdThumbnailReadMaxBytes). When its version info says the composite is not the
// real picture (saved without "maximise compatibility": a white or placeholder sheet),
// its layers composed at full size (compose_psd_layers; source layers), else, when a
// layer needs what is not composed, the header thumbnail at its own size (never
// enlarged; source header_thumbnail_no_composite). Otherwise the composite when it decodes and the
// acceptance rule takes it, else the header thumbnail (header_thumbnail).
// (other, "preview_failed") when no picture is found: a document without a composite
// and without a header thumbnail gets no picture of its white sheet.
IoResult<PlatformPreview> render_psd_preview(const std::filesystem::path& path, std::string_view file_name,
                                             uint32_t max_px);

// The picture in `bytes` (any format decode_image knows) as a PNG, brought down with
// the linear filter when its longer side exceeds `max_px` (scale in single precision;
// `max_px` 0 keeps the size); never enlarged. Errors: (invalid_data, decoder's code),
// (invalid_data, "preview_failed") for a zero side, (other, "png_encode_failed").
IoResult<std::string> image_bytes_to_png_resized(std::string_view bytes, uint32_t max_px);

}  // namespace kelvo::previews
