/*
 * Matches a file name's extension exactly, case included, against a fixed list, and tests the
 * three office formats beside that list so that is_text_file_extension stays false for them.
 */
#include "analysis/text_comparable_file.h"

#include <algorithm>
#include <array>

#include "analysis/file_extension.h"

namespace kelvo::analysis {
namespace {

// The declared size must equal the number of entries: a spare slot would be an empty string and
// match an empty extension.
constexpr std::array<std::string_view, 25> kTextExtensions = {
    "md",  "js",  "ts",  "rs",  "py",   "go",   "txt",  "mdx",  "xml",  "htm",  "css",   "mjs",   "cjs",
    "tsx", "jsx", "yml", "csv", "log",  "sql",  "json", "html", "yaml", "java", "jsonc", "swift",
};

}  // namespace

bool is_text_file_extension(std::string_view extension) {
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), extension) != kTextExtensions.end();
}

bool is_text_comparable_file(std::string_view file_name) {
  const auto extension = file_name_extension(file_name);
  if (!extension) return false;
  return *extension == "docx" || *extension == "xlsx" || *extension == "pptx" ||
         is_text_file_extension(*extension);
}

}  // namespace kelvo::analysis
