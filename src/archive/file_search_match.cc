/*
 * Matches a query against file names and annotation texts by substring search on lower-cased
 * copies, keeping no state between calls. Ranking works on a slash-normalized name, while the
 * snippet picks its list entry with the same containment test that callers can use alone. Blank
 * input ends each search early, since an empty needle would be found in every text.
 */
#include "archive/file_search_match.h"

#include <vector>

#include "base/record_kit/record_io.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo::archive {

namespace {

constexpr size_t kSnippetChars = 80;

std::string slashed(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view piece : split_unicode_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace

std::optional<int> file_name_match_rank(std::string_view file_name, std::string_view query) {
  const std::string needle = to_unicode_lower(trim_unicode_whitespace(query));
  if (needle.empty()) return std::nullopt;
  const std::string name = to_unicode_lower(slashed(file_name));
  if (name.empty()) return std::nullopt;
  const size_t slash = name.rfind('/');
  // A view into `name`, so `name` must outlive it; "Docs\Plan.txt" gives "plan.txt".
  const std::string_view last = slash == std::string::npos ? std::string_view(name)
                                                           : std::string_view(name).substr(slash + 1);
  // Strongest test first, because an equal segment also passes the later ones: for
  // "docs/plan.txt", "plan" ranks 1 and "docs/p" 3.
  if (last == needle) return 0;
  if (last.starts_with(needle)) return 1;
  if (last.find(needle) != std::string_view::npos) return 2;
  if (name.find(needle) != std::string::npos) return 3;
  return std::nullopt;
}

bool contains_ignoring_case(std::string_view text, std::string_view query) {
  const std::string_view trimmed = trim_unicode_whitespace(query);
  if (trimmed.empty()) return false;
  return to_unicode_lower(text).find(to_unicode_lower(trimmed)) != std::string::npos;
}

std::string search_match_snippet(std::string_view matched_text, std::string_view query) {
  const std::string_view text = trim_unicode_whitespace(matched_text);
  if (text.empty()) return {};
  std::string source;
  if (text.starts_with('[')) {
    auto tags = kit::read_json_text<std::vector<std::string>>(text);
    // Text opening with a bracket that does not parse as a string list gives no snippet.
    if (!tags.ok()) return {};
    for (const std::string& tag : *tags) {
      if (contains_ignoring_case(tag, query)) {
        source = tag;
        break;
      }
    }
  } else {
    source = collapse_white_space(text);
  }
  // Still empty when no tag matched; a chosen tag keeps its inner white space.
  const std::string_view trimmed = trim_unicode_whitespace(source);
  if (trimmed.empty()) return {};
  std::string snippet(utf8_first_chars(trimmed, kSnippetChars));
  // Fewer bytes means something was cut, so a text of exactly 80 characters gets no ellipsis.
  if (snippet.size() < trimmed.size()) snippet += "\u2026";
  return snippet;
}

}  // namespace kelvo::archive
