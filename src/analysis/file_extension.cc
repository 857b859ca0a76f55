#include "analysis/file_extension.h"

namespace kelvo::analysis {

std::optional<std::string> file_extension_lower(std::string_view file_name) {
  size_t slash = file_name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace kelvo::analysis
