#include "analysis/pdf/pdf_font_names.h"

// qpdf's smart pointers as std::shared_ptr, without its transition warning.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <set>

#include "base/utf8.h"

namespace kelvo::analysis {
namespace {

constexpr size_t kMinPdfFontNameBytes = 2;
constexpr size_t kMaxPdfFontNameBytes = 200;

// A character of a subset tag: an upper-case letter, as PDF writers tag their subsets
// (Cairo's "KQHRKB+"), or a hexadecimal digit in either case.
bool is_subset_tag_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The text of a name (without its "/") or a string object, as UTF-8 with invalid
// bytes replaced; empty for any other object.
std::string pdf_object_text(QPDFObjectHandle value) {
  if (value.isName()) {
    const std::string name = value.getName();
    return utf8_lossy(std::string_view(name).substr(name.empty() ? 0 : 1));
  }
  if (value.isString()) return utf8_lossy(value.getStringValue());
  return {};
}

// The font dictionaries reachable from the numbered objects of one document, each
// expanded once, their names added to `names`.
class PdfFontWalk {
 public:
  explicit PdfFontWalk(std::set<std::string>& names) : names_(names) {}

  // Reads one dictionary reached `depth` DescendantFonts below a numbered object. A
  // dictionary at the deepest level gives its own BaseFont but is not marked as
  // expanded, so that it is expanded in full when the walk reaches it as a numbered
  // object of its own.
  void visit(QPDFObjectHandle dictionary, int depth) {
    const bool expand = depth < kMaxPdfDescendantDepth;
    if (expand && dictionary.isIndirect() && !expanded_.insert(dictionary.getObjGen()).second) return;
    if (dictionary.getKey("/Type").isNameAndEquals("/Font")) add(pdf_object_text(dictionary.getKey("/BaseFont")));
    if (!expand) return;
    QPDFObjectHandle descendants = dictionary.getKey("/DescendantFonts");
    if (descendants.isDictionary()) {
      visit(descendants, depth + 1);
    } else if (descendants.isArray()) {
      const int count = descendants.getArrayNItems();
      for (int i = 0; i < count; ++i) {
        QPDFObjectHandle item = descendants.getArrayItem(i);
        if (item.isDictionary()) visit(item, depth + 1);
      }
    }
  }

 private:
  void add(const std::string& base_font) {
    if (names_.size() >= kMaxPdfFontNames) return;
    std::string name = normalize_pdf_font_name(base_font);
    if (name.size() >= kMinPdfFontNameBytes && name.size() <= kMaxPdfFontNameBytes) names_.insert(std::move(name));
  }

  std::set<std::string>& names_;
  std::set<QPDFObjGen> expanded_;
};

// False when the text of the object written at `start` (up to the next object's start)
// cannot hold a dictionary that names a font: a font's BaseFont and a DescendantFonts
// key are written in its own text, so without either word (or a "#", which may escape
// their letters) parsing it would find nothing. Most of a document's objects (pages,
// resources, contents) are passed over so, unparsed.
bool may_name_fonts(std::string_view pdf, const std::vector<qpdf_offset_t>& starts, qpdf_offset_t start) {
  if (start < 0 || static_cast<uint64_t>(start) >= pdf.size()) return false;
  const auto next = std::upper_bound(starts.begin(), starts.end(), start);
  const size_t end = next == starts.end() ? pdf.size() : std::min<size_t>(pdf.size(), static_cast<size_t>(*next));
  const std::string_view text = pdf.substr(static_cast<size_t>(start), end - static_cast<size_t>(start));
  return text.find("BaseFont") != std::string_view::npos || text.find("DescendantFonts") != std::string_view::npos ||
         text.find('#') != std::string_view::npos;
}

// Adds the names of the numbered objects of the document in `pdf`; false when qpdf
// could not open it.
bool add_font_names_of_document(std::string_view pdf, std::set<std::string>& names) {
  QPDF document;
  std::map<QPDFObjGen, QPDFXRefEntry> table;
  try {
    document.setSuppressWarnings(true);
    document.processMemoryFile("document", pdf.data(), pdf.size());
    // The numbered objects in ascending order, each parsed only when looked at (unlike
    // getAllObjects, which first parses every object and follows every reference).
    table = document.getXRefTable();
  } catch (const std::exception&) {
    return false;
  }
  // Where each object written in the open begins: its text runs to the next one.
  std::vector<qpdf_offset_t> starts;
  for (const auto& [number, entry] : table) {
    if (entry.getType() == 1) starts.push_back(entry.getOffset());
  }
  std::sort(starts.begin(), starts.end());
  PdfFontWalk walk(names);
  size_t visited = 0;
  const auto deadline = std::chrono::steady_clock::now() + kMaxPdfFontWalkTime;
  for (const auto& [number, entry] : table) {
    if (++visited > kMaxPdfObjectsVisited) break;
    if (visited % 256 == 0 && std::chrono::steady_clock::now() > deadline) break;
    if (entry.getType() == 1 && !may_name_fonts(pdf, starts, entry.getOffset())) continue;
    try {
      QPDFObjectHandle object = document.getObject(number);
      if (object.isDictionary()) {
        walk.visit(object, 0);
      } else if (object.isStream()) {
        walk.visit(object.getDict(), 0);
      }
    } catch (const std::exception&) {
      // A damaged object gives nothing; the others are still read.
    }
  }
  return true;
}

}  // namespace

std::string normalize_pdf_font_name(std::string_view raw) {
  const std::string_view t = trim_unicode_whitespace(raw);
  if (t.size() > 7 && t[6] == '+') {
    bool subset_tag = true;
    for (size_t i = 0; i < 6; ++i) subset_tag = subset_tag && is_subset_tag_char(t[i]);
    if (subset_tag) return std::string(t.substr(7));
  }
  return std::string(trim_unicode_whitespace(t.substr(0, t.find(','))));
}

std::vector<std::string> pdf_font_names(std::string_view pdf) {
  std::set<std::string> names;
  if (!add_font_names_of_document(pdf, names)) {
    // Its cross-reference table and trailer lost (a document cut short): qpdf rebuilds
    // the table from the objects it finds, but only once it has a trailer to stand on.
    std::string mended(pdf);
    mended += "\ntrailer\n<< >>\n";
    add_font_names_of_document(mended, names);
  }
  return {names.begin(), names.end()};
}

}  // namespace kelvo::analysis
