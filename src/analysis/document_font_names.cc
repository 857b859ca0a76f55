#include "analysis/document_font_names.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "analysis/file_extension.h"
#include "analysis/pdf/pdf_font_names.h"
#include "analysis/psd/psd_text_engine.h"
#include "analysis/zip_archive.h"
#include "base/utf8.h"

namespace kelvo::analysis {
namespace {

constexpr size_t kMaxFontXmlEntryBytes = 2097152;
constexpr size_t kMaxMimetypeBytes = 4096;
constexpr size_t kMinFontNameBytes = 2;
constexpr size_t kMaxFontNameBytes = 200;
constexpr size_t kMaxIdmlFontNames = 256;

constexpr std::array<std::string_view, 20> kImageOrRawExtensions = {
    "jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "jxl", "ico", "webp",
    "heic", "heif", "avif", "cr2", "cr3", "nef", "arw", "dng", "orf", "rw2"};

std::string font_scan_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool font_scan_ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "P", "K" and then 3, 5 or 7: a ZIP local header, end record or spanning mark.
bool font_scan_starts_like_zip(std::string_view data) {
  return data.size() >= 4 && data[0] == 'P' && data[1] == 'K' && (data[2] == 3 || data[2] == 5 || data[2] == 7);
}

// &quot; &amp; and &#xA; replaced in one pass; replaced text is not looked at again.
std::string decode_font_name_entities(std::string_view value) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kEntities = {
      {{"&quot;", "\""}, {"&amp;", "&"}, {"&#xA;", " "}}};
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    bool replaced = false;
    for (const auto& [entity, text] : kEntities) {
      if (value.substr(i, entity.size()) == entity) {
        out += text;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += value[i++];
  }
  return out;
}

// Every value of `attribute="..."` in `text` (a plain, case-sensitive search).
void collect_xml_attribute_values(std::string_view text, std::string_view attribute, std::set<std::string>& names) {
  const std::string needle = std::string(attribute) + "=\"";
  size_t at = text.find(needle);
  while (at != std::string_view::npos) {
    const size_t start = at + needle.size();
    const size_t end = text.find('"', start);
    if (end != std::string_view::npos) {
      const std::string_view value = trim_unicode_whitespace(text.substr(start, end - start));
      if (names.size() < kMaxIdmlFontNames && value.size() >= kMinFontNameBytes &&
          value.size() <= kMaxFontNameBytes && value.front() != '#') {
        names.insert(decode_font_name_entities(value));
      }
    }
    at = text.find(needle, start);
  }
}

bool is_idml_package(std::string_view data, const std::optional<std::string>& extension,
                     const std::optional<ZipArchive>& archive) {
  if (extension == "idml") return true;
  if (extension == "pdf" || !font_scan_starts_like_zip(data) || !archive) return false;
  // Matched on its bytes: the two ASCII needles match the same text as they would after
  // invalid bytes were replaced.
  const auto mimetype = archive->read_entry("mimetype", kMaxMimetypeBytes);
  if (!mimetype) return false;
  return font_scan_ascii_lower(*mimetype).find("indesign-idml") != std::string::npos ||
         mimetype->find("InDesign") != std::string::npos;
}

void add_idml_font_names(const ZipArchive& archive, std::set<std::string>& names) {
  for (const std::string& entry : archive.entry_names()) {
    const std::string lower = font_scan_ascii_lower(entry);
    if (!font_scan_ends_with(lower, ".xml")) continue;
    const auto content = archive.read_text_entry(entry, kMaxFontXmlEntryBytes);
    if (!content) continue;
    for (std::string_view attribute : {"FontFamily", "PostScriptName", "EmbeddedFontName"}) {
      collect_xml_attribute_values(*content, attribute, names);
    }
    if (lower.find("font") != std::string::npos) collect_xml_attribute_values(*content, "Name", names);
  }
}

}  // namespace

bool is_image_or_camera_raw_extension(std::string_view file_name) {
  const auto extension = file_name_extension(file_name);
  return extension && std::find(kImageOrRawExtensions.begin(), kImageOrRawExtensions.end(), *extension) !=
                          kImageOrRawExtensions.end();
}

bool is_pdf_document(std::string_view data, std::string_view file_name) {
  const auto extension = file_name_extension(file_name);
  return extension == "pdf" || extension == "ai" || data.starts_with("%PDF");
}

std::vector<std::string> extract_document_font_names(std::string_view data, std::string_view file_name) {
  const std::string_view prefix = data.substr(0, std::min(data.size(), kFontScanPrefixBytes));
  const auto extension = file_name_extension(file_name);
  std::set<std::string> names;
  if (is_pdf_document(data, file_name)) {
    // A PDF's fonts may lie anywhere (Cairo writes them last): the whole document is
    // read, bounded by its object count and time.
    for (std::string& name : pdf_font_names(data)) names.insert(std::move(name));
  }
  // A package is opened whole: its directory lies at its end, so a cut one reads as
  // nothing; each entry read is capped instead.
  std::optional<ZipArchive> archive;
  if (font_scan_starts_like_zip(data)) archive = ZipArchive::open(data);
  if (is_idml_package(data, extension, archive) && archive) add_idml_font_names(*archive, names);
  if (extension == "psd" || extension == "psb" || data.starts_with("8BPS")) {
    for (std::string& name : psd::psd_document_fonts(prefix)) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

}  // namespace kelvo::analysis
