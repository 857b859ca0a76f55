// The PDF font names on arbitrary bytes (a user's PDF or Illustrator file): qpdf opens
// what it can, the font dictionaries and their DescendantFonts are walked. Whatever
// comes back is at most the names kept, each 2 to 200 bytes and sorted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analysis/pdf/pdf_font_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo::analysis;
  const auto names = pdf_font_names(std::string_view(reinterpret_cast<const char*>(data), size));
  if (names.size() > kMaxPdfFontNames) std::abort();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() < 2 || names[i].size() > 200 || (i > 0 && !(names[i - 1] < names[i]))) std::abort();
  }
  return 0;
}
