// The first page of a PDF drawn through poppler, on arbitrary bytes (a user's PDF or
// Illustrator file): a picture within the preview's size or one of the drawer's codes,
// never a crash, a hang or an allocation beyond the page's pixels.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "previews/pdf_page_drawing.h"

// fontconfig, which poppler asks for the fonts a page names, keeps its configuration
// for the life of the process: not a leak of the drawer's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> kCodes = {"pdf_not_readable", "pdf_too_large", "pdf_render_failed"};
  const auto page = kelvo::previews::draw_pdf_first_page(std::string_view(reinterpret_cast<const char*>(data), size), 48);
  if (page.ok()) {
    if (std::max(page->width, page->height) > 49 || page->pixels.size() != size_t(page->width) * page->height * 4) {
      std::abort();
    }
  } else if (kCodes.count(page.error()) == 0) {
    std::abort();
  }
  return 0;
}
