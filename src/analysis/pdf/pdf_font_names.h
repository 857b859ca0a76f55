// The fonts a PDF document (or an Illustrator file, which is one) names in its font
// dictionaries, read through qpdf.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::analysis {

// Most names one PDF gives; the first found are kept.
inline constexpr size_t kMaxPdfFontNames = 256;
// Most numbered objects looked at in one PDF, in ascending object number.
inline constexpr size_t kMaxPdfObjectsVisited = 1000000;
// Longest one PDF's font walk may take; the names found by then are kept.
inline constexpr std::chrono::seconds kMaxPdfFontWalkTime{10};
// Deepest chain of DescendantFonts followed from one font dictionary.
inline constexpr int kMaxPdfDescendantDepth = 8;

// The font names of the PDF in `pdf` (the caller's working bytes, read as given),
// sorted by bytes, without repeats. Every numbered dictionary, and every stream's
// dictionary, is looked at: one whose Type is /Font gives its BaseFont (a name or a
// string, UTF-8 with invalid bytes replaced) through normalize_pdf_font_name, kept when
// 2 to 200 bytes long; whatever its Type, its DescendantFonts (a dictionary or an
// array, references resolved) are read the same way, each dictionary once, at most
// kMaxPdfDescendantDepth deep. A damaged document gives the names of the objects that
// still read, the walk stopping after kMaxPdfObjectsVisited objects or
// kMaxPdfFontWalkTime (qpdf rebuilds a lost cross-reference table, so a document cut short
// keeps the fonts of its first part); qpdf's warnings are not printed. Never fails.
std::vector<std::string> pdf_font_names(std::string_view pdf);

// A BaseFont value as a plain font name: trimmed; a subset tag (six characters, each
// an upper-case letter or a hexadecimal digit, then "+") removed and the rest kept as
// it is; otherwise cut before the first "," and trimmed again. "ABCDEF+Arial-BoldMT"
// and "KQHRKB+Arial-BoldMT" give "Arial-BoldMT", "Arial,Bold" gives "Arial",
// "ABCDEF+Arial,Bold" gives "Arial,Bold", "qwertz+Arial" stays whole.
std::string normalize_pdf_font_name(std::string_view raw);

}  // namespace kelvo::analysis
