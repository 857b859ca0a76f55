// PDF documents made by a test: drawn with Cairo and Pango over font files the test
// names (a fontconfig of their own, whatever the machine's configuration says), and
// rewritten or built object by object through qpdf's writer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace kelvo::testing {

// Font files of the Debian packages the tests and benchmarks draw with
// (fonts-dejavu-core, fonts-noto-cjk).
inline constexpr char kDejaVuSansFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr char kDejaVuSansBoldFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline constexpr char kNotoSansCjkFile[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Every DejaVu font file installed (/usr/share/fonts/truetype/dejavu/*.ttf), sorted.
std::vector<std::string> dejavu_font_files();

// One face of a font file as fontconfig describes it: a Pango font description
// ("DejaVu Sans Bold Oblique") and its PostScript name.
struct PdfTestFace {
  std::string description;
  std::string postscript_name;
};

// The faces in `font_files` (every face of a collection).
std::vector<PdfTestFace> faces_of(const std::vector<std::string>& font_files);

// One line of text drawn in one font (a Pango font description without a size).
struct PdfTextRun {
  std::string font;
  std::string text;
};

struct PdfDrawing {
  // Only these files are visible to the font matching.
  std::vector<std::string> font_files;
  // The pages, each its lines from the top.
  std::vector<std::vector<PdfTextRun>> pages;
  // Short strokes between random points added to each page (they deflate badly, so a
  // document reaches a size cheaply).
  size_t strokes_per_page = 0;
};

// The PDF Cairo writes for `drawing`, or empty (with a test failure) when a font file
// is missing or Cairo fails.
std::string cairo_pdf_document(const PdfDrawing& drawing);

enum class PdfObjectStreams { kNone, kGenerate };

// `pdf` as qpdf's writer writes it again: its objects renumbered in the order they are
// reached from the trailer, packed into object streams when asked.
std::string rewritten_pdf(std::string_view pdf, PdfObjectStreams streams);

// `pdf` with one more object, a stream of `bytes` random bytes, after its own objects:
// its cross-reference table (written anew) and trailer come only after the filler.
// `pdf` must have one classic cross-reference table (as Cairo writes).
std::string pdf_with_trailing_filler(std::string_view pdf, size_t bytes);

// `pdf` written anew with a stream of `bytes` random bytes before every other object,
// as Cairo writes a document's images before its fonts: its fonts come after the filler.
std::string pdf_with_leading_filler(std::string_view pdf, size_t bytes);

// A one-page document whose page's font resources `add_fonts` fills: it is given the
// document and the page's /Font dictionary to add entries to (objects made indirect
// with QPDF::makeIndirectObject are written as numbered objects).
std::string pdf_with_fonts(const std::function<void(QPDF&, QPDFObjectHandle& fonts)>& add_fonts,
                           PdfObjectStreams streams = PdfObjectStreams::kNone);

}  // namespace kelvo::testing
