// The text-engine scanners of Photoshop documents on arbitrary bytes (a user's
// document): the three scans of the tagged blocks, and the token, bracket and item
// readers straight on the input. What they give must keep their own rules: sorted,
// without repeats, within the caps, valid UTF-8, font names that pass the name check.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/psd/engine_data_tokens.h"
#include "analysis/psd/psd_tagged_blocks.h"
#include "analysis/psd/psd_text_engine.h"
#include "base/utf8.h"

namespace {

void check_sorted_unique(const std::vector<std::string>& list, size_t cap) {
  if (list.size() > cap) std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!kelvo::is_valid_utf8(list[i])) std::abort();
    if (i > 0 && !(list[i - 1] < list[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo::analysis::psd;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> fonts = psd_document_fonts(bytes);
  check_sorted_unique(fonts, kPsdFontsMax);
  for (const std::string& font : fonts) {
    if (!is_plausible_font_name(font)) std::abort();
  }
  const std::vector<std::string> snippets = psd_text_layer_snippets(bytes);
  check_sorted_unique(snippets, kPsdSnippetsMax);
  for (const std::string& snippet : snippets) {
    if (kelvo::utf8_char_count(snippet) > 96 || kelvo::utf8_char_count(snippet) < 2) std::abort();
  }
  check_sorted_unique(psd_unicode_layer_names(bytes), SIZE_MAX);

  // The readers straight on the bytes, as the engine data of one item.
  for (std::string_view item : psd_text_items(bytes, 4096)) {
    if (item.data() < bytes.data() || item.data() + item.size() > bytes.data() + bytes.size()) std::abort();
  }
  for (size_t start = 0; start < std::min<size_t>(size, 64); ++start) {
    if (auto token = engine_data_token(bytes, start)) {
      if (token->end <= start || token->end > size || !kelvo::is_valid_utf8(token->text)) std::abort();
    }
  }
  if (auto inside = engine_data_bracket_after(bytes, "/RunArray")) {
    if (inside->data() < bytes.data() || inside->data() + inside->size() > bytes.data() + bytes.size()) std::abort();
  }
  return 0;
}
