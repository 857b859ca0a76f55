/*
 * Matches a text, or the names of a folder's direct entries, against a pattern compiled anew on
 * each call.
 */
#include "support/text_match.h"

#include <regex>

namespace kelvo::testing {

bool matches_whole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::vector<std::filesystem::path> files_matching(const std::filesystem::path& folder,
                                                  const std::string& pattern) {
  std::vector<std::filesystem::path> found;
  // Built before the listing, so a malformed pattern throws std::regex_error even for an empty
  // folder.
  const std::regex re(pattern);
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    // Subfolders count too, but are not entered.
    if (std::regex_match(e.path().filename().string(), re)) found.push_back(e.path());
  }
  return found;
}

}  // namespace kelvo::testing
