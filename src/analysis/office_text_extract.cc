/*
 * Turns a document into labelled containers of text lines. The file name's extension picks a
 * reader: the office readers open the bytes as a ZIP archive, fetch XML parts by their
 * conventional names and pull texts out with the tag searches of office_xml_scan, while other
 * files are split into lines directly. An office part that cannot be read is passed over, and a
 * reader gives none once no container is left. The lines are copies, so they do not depend on the
 * archive or its parts.
 */
#include "analysis/office_text_extract.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "analysis/file_extension.h"
#include "analysis/office_xml_scan.h"
#include "analysis/zip_archive.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::analysis {

std::vector<std::string> plain_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a "\r" that a "\n" follows is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // For "a\n" the next start is 2, the size of the text, so the loop ends without adding an
    // empty line.
    start = last ? text.size() : end + 1;
  }
  return lines;
}

namespace {

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The container of one WordprocessingML part: its paragraphs' joined runs, or, when
// no paragraph has text, all runs of the part as one line.
DocumentTextContainer word_part_container(std::string_view part_text, std::string id, std::string label,
                                          std::string kind) {
  DocumentTextContainer c{std::move(id), std::move(label), std::move(kind), {}};
  for (std::string_view paragraph : xml_elements(part_text, "<w:p", "</w:p>")) {
    const std::string text = joined(xml_element_texts(paragraph, "<w:t", "</w:t>"));
    const std::string_view line = trim_unicode_whitespace(text);
    // A self-closing paragraph, or one without text, leaves an empty line and is dropped, so line
    // positions count only paragraphs that have text.
    if (!line.empty()) c.lines.emplace_back(line);
  }
  if (c.lines.empty()) {
    const std::vector<std::string> runs = xml_element_texts(part_text, "<w:t", "</w:t>");
    if (!runs.empty()) c.lines.push_back(joined(runs));
  }
  return c;
}

std::optional<DocumentText> docx_text(const ZipArchive& zip) {
  DocumentText out{"docx", "paragraph", {}};
  if (auto body = zip.read_text_entry("word/document.xml")) {
    out.containers.push_back(word_part_container(*body, "body:0", "본문", "body"));
  }
  for (const auto& [part, id, label, kind] :
       {std::tuple{"word/header", "header:", "머리글 ", "header"}, std::tuple{"word/footer", "footer:", "바닥글 ", "footer"}}) {
    // Each number is tried by itself: a document with header2.xml but no header1.xml still gives
    // "header:2".
    for (int n = 1; n <= 3; ++n) {
      const std::string number = std::to_string(n);
      if (auto text = zip.read_text_entry(std::string(part) + number + ".xml")) {
        out.containers.push_back(word_part_container(*text, id + number, label + number, kind));
      }
    }
  }
  if (out.containers.empty()) return std::nullopt;
  if (out.containers.size() > kMaxDocumentContainers) out.containers.resize(kMaxDocumentContainers);
  return out;
}

// The text of one cell. With t="s" the value is a position in `shared`: <v>3</v> gives shared[3],
// and a position past the table gives an empty text. The search includes the closing quote, so
// t="str" is not taken for a shared string. A value that is not a decimal number falls through and
// is returned as written. Without a <v>, the text comes from a <t> inside the cell.
std::string cell_value(std::string_view cell, const std::vector<std::string>& shared) {
  const std::vector<std::string> values = xml_element_texts(cell, "<v>", "</v>");
  if (cell.find("t=\"s\"") != std::string_view::npos && !values.empty()) {
    if (auto index = parse_decimal_u64(trim_unicode_whitespace(values.front()))) {
      return *index < shared.size() ? shared[static_cast<size_t>(*index)] : std::string();
    }
  }
  if (!values.empty()) return values.front();
  std::vector<std::string> inline_texts = xml_element_texts(cell, "<t", "</t>");
  return inline_texts.empty() ? std::string() : std::move(inline_texts.front());
}

std::optional<DocumentText> xlsx_text(const ZipArchive& zip) {
  std::vector<std::string> shared;
  if (auto strings = zip.read_text_entry("xl/sharedStrings.xml")) {
    for (std::string_view item : xml_elements(*strings, "<si", "</si>")) {
      // An item without text still adds an empty entry, because cells refer to this table by
      // position and a gap would shift the later ones.
      shared.push_back(joined(xml_element_texts(item, "<t", "</t>")));
    }
  }
  const auto workbook = zip.read_text_entry("xl/workbook.xml");
  if (!workbook) return std::nullopt;
  // The space in the opening text keeps the enclosing "<sheets>" element from matching.
  const std::vector<std::string_view> sheets = xml_elements(*workbook, "<sheet ", "/>");
  DocumentText out{"xlsx", "cell", {}};
  for (size_t p = 0; p < sheets.size() && p < kMaxDocumentContainers; ++p) {
    const auto part = zip.read_text_entry("xl/worksheets/sheet" + std::to_string(p + 1) + ".xml");
    // A sheet without its part is left out but still uses up its position, so the ids may run
    // "sheet:0", "sheet:2".
    if (!part) continue;
    DocumentTextContainer c;
    c.id = "sheet:" + std::to_string(p);
    c.label = xml_attribute_value(sheets[p], "name").value_or("Sheet" + std::to_string(p + 1));
    c.kind = "sheet";
    for (std::string_view row : xml_elements(*part, "<row", "</row>")) {
      for (std::string_view cell : xml_elements(row, "<c ", "</c>")) {
        const std::string reference = xml_attribute_value(cell, "r").value_or("");
        const std::string value = cell_value(cell, shared);
        // A cell that has a reference but no value is kept as the reference and a tab; only a cell
        // lacking both is dropped.
        if (!reference.empty() || !value.empty()) c.lines.push_back(reference + "\t" + value);
      }
    }
    out.containers.push_back(std::move(c));
  }
  if (out.containers.empty()) return std::nullopt;
  return out;
}

// The slide entries sorted by their names' bytes (slide10 before slide2).
std::vector<std::string> pptx_slide_entries(const ZipArchive& zip) {
  std::vector<std::string> slides;
  for (std::string& name : zip.entry_names()) {
    const std::string_view n = name;
    // The prefix leaves out the relationship parts, which lie under "ppt/slides/_rels/".
    if (n.size() > 15 && n.starts_with("ppt/slides/slide") && n.ends_with(".xml")) slides.push_back(std::move(name));
  }
  std::sort(slides.begin(), slides.end());
  return slides;
}

std::optional<DocumentText> pptx_text(const ZipArchive& zip) {
  const std::vector<std::string> slides = pptx_slide_entries(zip);
  DocumentText out{"pptx", "slide", {}};
  // Ids and label numbers follow the position in the sorted list, not the number in the entry
  // name: with slide1, slide10 and slide2, the entry slide2.xml becomes "slide:2" and its label
  // says 3.
  for (size_t p = 0; p < slides.size() && p < kMaxDocumentContainers; ++p) {
    const auto text = zip.read_text_entry(slides[p]);
    if (!text) continue;
    DocumentTextContainer c;
    c.id = "slide:" + std::to_string(p);
    c.kind = "slide";
    c.lines = xml_element_texts(*text, "<a:t>", "</a:t>");
    c.label = "슬라이드 " + std::to_string(p + 1);
    // The first text serves as a preview in the label; a slide without text keeps the bare number
    // and is still listed.
    if (!c.lines.empty()) c.label += " · " + shorten_with_ellipsis(c.lines.front(), 40);
    out.containers.push_back(std::move(c));
  }
  if (out.containers.empty()) return std::nullopt;
  return out;
}

std::optional<DocumentText> plain_document(std::string_view data) {
  if (!is_valid_utf8(data)) return std::nullopt;
  DocumentText out{"plain", "line", {}};
  // Valid text gives exactly one container, even when it has no lines.
  out.containers.push_back({"plain:0", "본문", "plain", plain_text_lines(data)});
  return out;
}

}  // namespace

std::optional<DocumentText> office_text_containers(std::string_view file_name, std::string_view data) {
  const auto extension = file_name_extension(file_name);
  if (extension && (*extension == "docx" || *extension == "xlsx" || *extension == "pptx")) {
    const auto zip = ZipArchive::open(data);
    // An office file that does not open as an archive ends here; it is not tried as plain text.
    if (!zip) return std::nullopt;
    if (*extension == "docx") return docx_text(*zip);
    if (*extension == "xlsx") return xlsx_text(*zip);
    return pptx_text(*zip);
  }
  return plain_document(data);
}

}  // namespace kelvo::analysis
