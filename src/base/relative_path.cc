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
    if (relative.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

Result<std::filesystem::path> join_relative_checked(const std::filesystem::path& folder, std::string_view relative) {
  if (relative.empty() || !relative_path_is_safe(relative)) return failure("invalid_path");
  std::filesystem::path joined = folder;
  bool named = false;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      joined /= std::string(part);
      named = true;
    }
    pos = end + 1;
  }
  if (!named) return failure("invalid_path");
  return joined;
}

}  // namespace kelvo
