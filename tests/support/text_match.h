// Regular-expression checks for tests, compiled once in text_match.cc: a test file that
// uses them does not instantiate the std::regex templates itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::testing {

// Whether the whole of `text` matches `pattern` (std::regex, ECMAScript grammar).
bool matches_whole(const std::string& text, const std::string& pattern);

// The entries of `folder` whose file names match `pattern` whole, in the order the
// folder lists them. Throws std::filesystem::filesystem_error when `folder` cannot be
// listed (a test that calls it on a missing folder fails).
std::vector<std::filesystem::path> files_matching(const std::filesystem::path& folder,
                                                  const std::string& pattern);

}  // namespace kelvo::testing
