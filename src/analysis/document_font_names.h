// The fonts a document uses, as far as its bytes name them, and the file types that
// have none to name (images and camera-raw files).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::analysis {

// Most leading bytes of a document that the font readers look at (8 MiB), a PDF's
// excepted.
inline constexpr size_t kFontScanPrefixBytes = 8388608;

// True when the extension (file_name_extension) is an image or camera-raw type: jpg,
// jpeg, png, gif, bmp, tif, tiff, jxl, ico, webp, heic, heif, avif, cr2, cr3, nef, arw,
// dng, orf, rw2. False without an extension.
bool is_image_or_camera_raw_extension(std::string_view file_name);

// True for a PDF or Illustrator document: ".pdf", ".ai", or bytes beginning "%PDF".
bool is_pdf_document(std::string_view data, std::string_view file_name);

// The font names the document uses, sorted by bytes, without repeats; empty when none
// are found or the format is not read. Read formats:
// - PDF and Illustrator documents (is_pdf_document): the names of pdf/pdf_font_names.h
//   in the whole of `data` (their fonts may lie anywhere; the reader is bounded by its
//   object count and time).
// - InDesign packages (".idml", or a ZIP whose "mimetype" entry of at most 4096 bytes
//   names an IDML package; never a ".pdf"), opened whole since a ZIP's directory lies
//   at its end: the values of the FontFamily, PostScriptName and EmbeddedFontName
//   attributes of every ".xml" entry of at most 2 MiB (a larger one is skipped, read no
//   further than one byte past that), and of Name in entries whose lower-cased name
//   contains "font"; a value is trimmed, kept when 2 to 200 bytes long and not
//   beginning with "#", with &quot; &amp; &#xA; replaced once; at most 256 names.
// - Photoshop documents (".psd", ".psb", or data beginning "8BPS"): the fonts of
//   their text layers (psd/psd_text_engine.h psd_document_fonts) in the first
//   kFontScanPrefixBytes of `data`.
// Never fails.
std::vector<std::string> extract_document_font_names(std::string_view data, std::string_view file_name);

}  // namespace kelvo::analysis
