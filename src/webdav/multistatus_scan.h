// Text-matching primitives of the listing parser (used by multistatus*.cc only).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelvo::webdav {

// True when `text` continues at `pos` with `lower_prefix` (given in lower case),
// comparing ASCII letters without regard to case.
inline bool continues_with_ci(std::string_view text, size_t pos, std::string_view lower_prefix) {
  if (pos > text.size() || text.size() - pos < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// True when `text` holds a "&" or a "<": the text of an element that has neither is
// its own decoded form.
inline bool holds_reference_or_markup(std::string_view text) {
  return text.find('&') != std::string_view::npos || text.find('<') != std::string_view::npos;
}

// The position of the first "<" at or after `from`, or npos: inline, for the short
// distances between tags.
size_t find_tag_start(std::string_view text, size_t from);

// The first place in `text` at or after `from` where `word` (at least two bytes) begins
// and ends before `end`, or npos: the bytes of `text` before `end` only are read. Sixteen
// places are sifted at once by the word's first and last byte.
size_t find_word(std::string_view text, std::string_view word, size_t from, size_t end);

// The same for a `lower_word` given in lower case whose first and last bytes are ASCII
// letters, the letters of `text` compared without regard to case.
size_t find_word_ci(std::string_view text, std::string_view lower_word, size_t from, size_t end);

// One occurrence of a needle: where it begins and how long the needle is.
struct TextHit {
  size_t pos = 0;
  size_t length = 0;
};

// Finds the earliest occurrence of any of several needles in one text, for start
// positions that never decrease. Each needle's next occurrence is remembered, so a
// whole scan costs one pass per needle rather than one per query. The text and the
// needles must outlive the finder.
class EarliestOf {
 public:
  EarliestOf(std::string_view text, std::initializer_list<std::string_view> needles);

  // The earliest occurrence at or after `from`; `from` must not be smaller than in
  // the previous call.
  std::optional<TextHit> next(size_t from);

 private:
  std::string_view text_;
  std::vector<std::string_view> needles_;
  std::vector<size_t> cached_;  // next position per needle; kUnknown before the first search
};

// The earliest closing tag of a response element ("</D:response>", "</d:response>" or
// "</response>") that begins at or after `from`: the answer of an EarliestOf over the
// three tags, found by one search for their common tail "response>".
std::optional<TextHit> next_response_close(std::string_view text, size_t from);

// The response element that the closing tag `close` (the earliest one at or after
// `from`, as next_response_close gives it) ends: from the last "<D:response" or
// "<d:response" between `from` and that tag, else from the last "<response" there when
// a ">" or a space follows it, through the closing tag. None when there is no such
// opening tag. One forward search for "response".
std::optional<TextHit> response_element_before(std::string_view text, size_t from, const TextHit& close);

// The earliest occurrence at or after `from` of any of the texts prefix + `name` +
// `suffix`, one per prefix: the same answer as an EarliestOf over those texts, found
// by one search for `name` (each occurrence checked for the prefixes before it).
std::optional<TextHit> earliest_prefixed(std::string_view text, size_t from, std::string_view name,
                                         std::initializer_list<std::string_view> prefixes, std::string_view suffix);

// Where one property element of a response sits: its opening tag (the first "<d:",
// "<lp1:" or "<g0:" and the name, ASCII case ignored), the first ">" from there, and
// the earliest closing tag ("</d:", "</lp1:" or "</g0:", the name and ">") after that
// ">". Each position is npos when not found.
struct PropertyTags {
  size_t open = std::string_view::npos;
  size_t gt = std::string_view::npos;
  size_t close = std::string_view::npos;

  bool found() const { return close != std::string_view::npos; }
};

// What one pass over a response element's "<" and ":" bytes tells.
struct ResponseTags {
  // A "collection" (ASCII case ignored) right after a ":", or right after a "<" and
  // followed by "/".
  bool collection = false;
  // The earliest closing href tag ("</d:href", "</lp1:href", "</g0:href" or "</href",
  // ASCII case ignored) beginning at or after the `href_from` given; npos when none.
  size_t href_close = std::string_view::npos;
  // One per name asked for, in that order (at most kMaxProperties).
  static constexpr size_t kMaxProperties = 4;
  PropertyTags properties[kMaxProperties];
};

// The tags of `response` for the property names `lower_names` (lower case, at most
// ResponseTags::kMaxProperties), found in one pass.
ResponseTags scan_response_tags(std::string_view response, size_t href_from,
                                std::span<const std::string_view> lower_names);

}  // namespace kelvo::webdav
