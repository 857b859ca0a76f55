/*
 * Maps a free-form mode name to one of three fixed names; empty or unknown text falls back to
 * "fixed_4m".
 */
#include "foundation/chunking_mode.h"

#include "foundation/text.h"
#include "foundation/utf8.h"

namespace kelvo {

std::string parse_chunking_mode(std::string_view text) {
  std::string mode = ascii_lower(trim_unicode_whitespace(text));
  if (mode == "auto") return "auto";
  if (mode == "cdc" || mode == "fastcdc" || mode == "fastcdc_v1") return "fastcdc_v1";
  return "fixed_4m";
}

}  // namespace kelvo
