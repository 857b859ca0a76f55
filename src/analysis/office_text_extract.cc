#include "analysis/office_text_extract.h"

#include "analysis/file_extension.h"
#include "base/utf8.h"

namespace kelvo::analysis {

std::vector<std::string> plain_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = last ? text.size() : end + 1;
  }
  return lines;
}

namespace {

std::optional<DocumentText> plain_document(std::string_view data) {
  if (!is_valid_utf8(data)) return std::nullopt;
  DocumentText out{"plain", "line", {}};
  out.containers.push_back({"plain:0", "본문", "plain", plain_text_lines(data)});
  return out;
}

}  // namespace

std::optional<DocumentText> office_text_containers(std::string_view file_name, std::string_view data) {
  const auto extension = file_name_extension(file_name);
  if (extension && (*extension == "docx" || *extension == "xlsx" || *extension == "pptx")) {
    return std::nullopt;  // read as archives in office_archive_text.cc
  }
  return plain_document(data);
}

}  // namespace kelvo::analysis
