/*
 * Judges a path purely as text, without touching the file system, and refuses it at the first rule
 * it breaks.
 */
#include "base/relative_path.h"

#include "base/utf8.h"

namespace kelvo {

bool relative_path_is_safe(std::string_view relative) {
  if (has_control_character(relative)) return false;
  if (relative.starts_with('/') || relative.starts_with('\\')) return false;
  if (relative.size() >= 2 && relative[1] == ':' &&
      ((relative[0] >= 'a' && relative[0] <= 'z') || (relative[0] >= 'A' && relative[0] <= 'Z'))) {
    return false;
  }
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    // Only whole components count: "a/.." is refused at its second component, while "a..b" passes.
    if (relative.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace kelvo
