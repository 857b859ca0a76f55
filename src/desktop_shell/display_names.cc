/*
 * Scans a name once, left to right, and returns a view into the caller's text, which must outlive
 * it.
 */
#include "desktop_shell/display_names.h"

namespace kelvo::desktop_shell {

std::string_view last_name_component(std::string_view name) {
  std::string_view last;
  size_t begin = 0;
  // With `<=`, "a/" yields a final empty piece, which is skipped; substr at size() is still valid.
  while (begin <= name.size()) {
    size_t end = name.find_first_of("\\/", begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view piece = name.substr(begin, end - begin);
    if (!piece.empty() && piece != ".") last = piece;
    begin = end + 1;
  }
  return last == ".." ? std::string_view() : last;
}

}  // namespace kelvo::desktop_shell
