/*
 * Builds PDF test fixtures as byte strings. One path lays text out with Pango in a private
 * fontconfig and lets Cairo stream the PDF into a string; the others load or create a document in
 * qpdf, change its objects and serialise it in memory. The trailing-filler variant instead splices
 * raw bytes and writes the cross-reference table by hand. Random content comes from generators
 * with fixed seeds, so a fixture does not vary between runs of the same build.
 */
#include "support/pdf_test_document.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// A fontconfig that knows only `font_files`, or none (with a test failure) when one
// is missing.
FcConfig* private_font_config(const std::vector<std::string>& font_files) {
  // A config from FcConfigCreate starts empty and loads none of the system's configuration, so a
  // font matches only if added below. The caller owns the returned reference and must destroy it.
  FcConfig* config = FcConfigCreate();
  for (const std::string& file : font_files) {
    if (!fs::is_regular_file(file) || !FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()))) {
      ADD_FAILURE() << "font file missing or unreadable: " << file << " (scripts/install-deps.sh installs it)";
      FcConfigDestroy(config);
      return nullptr;
    }
  }
  return config;
}

// Cairo's stream callback: closure is the string given to cairo_pdf_surface_create_for_stream.
// Output arrives in pieces, so each is appended, and the string must outlive the surface.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string written_bytes(QPDF& pdf, PdfObjectStreams streams) {
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // A static /ID replaces the one qpdf would otherwise derive partly from the time, so equal input
  // gives equal bytes.
  writer.setStaticID(true);
  if (streams == PdfObjectStreams::kGenerate) writer.setObjectStreamMode(qpdf_o_generate);
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

constexpr double kPageWidth = 595, kPageHeight = 842;

}  // namespace

std::vector<std::string> dejavu_font_files() {
  std::vector<std::string> files;
  // With the error code, a folder that cannot be opened yields an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/share/fonts/truetype/dejavu", ec)) {
    if (entry.path().extension() == ".ttf") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<PdfTestFace> faces_of(const std::vector<std::string>& font_files) {
  std::vector<PdfTestFace> faces;
  FcConfig* config = private_font_config(font_files);
  if (!config) return faces;
  // The application set holds the files added by private_font_config. It belongs to the config, as
  // do the strings in its patterns, so everything is copied into faces before the config is
  // destroyed.
  FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* postscript = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_POSTSCRIPT_NAME, 0, &postscript) != FcResultMatch) continue;
    // FALSE leaves the size out of the description, so the text can serve as PdfTextRun::font,
    // where cairo_pdf_document sets the size itself.
    PangoFontDescription* description = pango_fc_font_description_from_pattern(set->fonts[i], FALSE);
    char* text = pango_font_description_to_string(description);
    faces.push_back({text, reinterpret_cast<const char*>(postscript)});
    g_free(text);
    pango_font_description_free(description);
  }
  FcConfigDestroy(config);
  std::sort(faces.begin(), faces.end(), [](const auto& a, const auto& b) { return a.postscript_name < b.postscript_name; });
  return faces;
}

std::string cairo_pdf_document(const PdfDrawing& drawing) {
  FcConfig* config = private_font_config(drawing.font_files);
  if (!config) return {};
  // The FreeType type gives a fontconfig-based map, which the cast below needs. A new map rather
  // than the shared default keeps the private config away from other Pango users in the process.
  PangoFontMap* font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map), config);
  FcConfigDestroy(config);  // the font map holds its own reference
  PangoContext* context = pango_font_map_create_context(font_map);

  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &bytes, kPageWidth, kPageHeight);
  cairo_t* cr = cairo_create(surface);
  pango_cairo_update_context(cr, context);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> x(20, kPageWidth - 20), y(20, kPageHeight - 20);
  for (const auto& page : drawing.pages) {
    // Lines start at 30 and step by 14 (30, 44, 58) with no page break: the 59th would start at
    // 842, the page's lower edge.
    double top = 30;
    for (const PdfTextRun& run : page) {
      PangoLayout* layout = pango_layout_new(context);
      PangoFontDescription* font = pango_font_description_from_string(run.font.c_str());
      pango_font_description_set_size(font, 10 * PANGO_SCALE);
      pango_layout_set_font_description(layout, font);
      pango_layout_set_text(layout, run.text.c_str(), -1);
      cairo_move_to(cr, 30, top);
      pango_cairo_show_layout(cr, layout);
      top += 14;
      pango_font_description_free(font);
      g_object_unref(layout);
    }
    if (drawing.strokes_per_page > 0) {
      cairo_set_line_width(cr, 0.3);
      for (size_t i = 0; i < drawing.strokes_per_page; ++i) {
        cairo_move_to(cr, x(rng), y(rng));
        cairo_line_to(cr, x(rng), y(rng));
      }
      cairo_stroke(cr);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF through the callback, so bytes is complete only after
  // this, and the status read next covers those last writes too.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  g_object_unref(context);
  g_object_unref(font_map);
  if (status != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << "cairo: " << cairo_status_to_string(status);
    return {};
  }
  return bytes;
}

std::string rewritten_pdf(std::string_view pdf, PdfObjectStreams streams) {
  QPDF document;
  document.processMemoryFile("fixture", pdf.data(), pdf.size());
  return written_bytes(document, streams);
}

std::string pdf_with_leading_filler(std::string_view pdf, size_t bytes) {
  QPDF document;
  document.processMemoryFile("fixture", pdf.data(), pdf.size());
  std::string filler(bytes, '\0');
  std::mt19937_64 rng(12);
  // Random bytes hardly deflate, so the file grows by about the requested size even if the writer
  // compresses the stream.
  for (char& c : filler) c = static_cast<char>(rng());
  // The writer lays objects out in the order it reaches them, a dictionary's keys in
  // sorted order: a catalog key sorting before /Pages puts the filler first.
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&document, filler);
  document.getRoot().replaceKey("/AAFiller", document.makeIndirectObject(stream));
  return written_bytes(document, PdfObjectStreams::kNone);
}

std::string pdf_with_trailing_filler(std::string_view pdf, size_t bytes) {
  QPDF document;
  document.processMemoryFile("fixture", pdf.data(), pdf.size());
  // /Size is one above the highest object number, so it is the first free number. With /Size 12
  // the filler becomes object 12 and the new table has 13 entries, 0 to 12.
  const int size = document.getTrailer().getKey("/Size").getIntValueAsInt();
  const QPDFObjGen root = document.getRoot().getObjGen();
  const std::map<QPDFObjGen, QPDFXRefEntry> table = document.getXRefTable();
  std::string filler(bytes, '\0');
  std::mt19937_64 rng(11);
  for (char& c : filler) c = static_cast<char>(rng());
  // The document's objects where they were, the filler after them, then one
  // cross-reference table for all and the trailer, as a writer lays a file out.
  std::string out(pdf.substr(0, pdf.rfind("\nxref") + 1));
  const size_t filler_offset = out.size();
  out += std::to_string(size) + " 0 obj\n<< /Length " + std::to_string(bytes) + " >>\nstream\n";
  out += filler;
  out += "\nendstream\nendobj\n";
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(size + 1) + "\n";
  // A classic table entry is exactly 20 bytes, since readers seek by entry number: offset 1234
  // gives "0000001234 00000 n " and a newline.
  char entry[32];
  for (int number = 0; number < size; ++number) {
    const auto found = table.find(QPDFObjGen(number, 0));
    // Type 1 is an object stored at a plain file offset. Any other number, including 0 and those
    // with a non-zero generation, is written as free.
    if (found != table.end() && found->second.getType() == 1) {
      std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", static_cast<long long>(found->second.getOffset()));
    } else {
      std::snprintf(entry, sizeof entry, "0000000000 65535 f \n");
    }
    out += entry;
  }
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", filler_offset);
  out += entry;
  out += "trailer\n<< /Size " + std::to_string(size + 1) + " /Root " + std::to_string(root.getObj()) + " " +
         std::to_string(root.getGen()) + " R >>\n";
  out += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string pdf_with_fonts(const std::function<void(QPDF&, QPDFObjectHandle& fonts)>& add_fonts,
                           PdfObjectStreams streams) {
  QPDF document;
  document.emptyPDF();
  QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
  // The handle refers to a shared dictionary, so entries the callback adds show up in the page's
  // resources set below.
  add_fonts(document, fonts);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", fonts);
  QPDFObjectHandle page = document.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Page /MediaBox [0 0 595 842] >>"));
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", document.newStream("BT ET"));
  QPDFObjectHandle pages = document.getRoot().getKey("/Pages");
  // The page is linked into the tree by hand: /Parent, /Kids and /Count must agree for readers to
  // find it.
  page.replaceKey("/Parent", pages);
  pages.replaceKey("/Kids", QPDFObjectHandle::newArray({page}));
  pages.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
  return written_bytes(document, streams);
}

}  // namespace kelvo::testing
