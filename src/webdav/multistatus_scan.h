// Text-matching primitives of the listing parser (used by multistatus*.cc only).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvo::webdav {

// True when `text` continues at `pos` with `lower_prefix` (given in lower case),
// comparing ASCII letters without regard to case.
bool continues_with_ci(std::string_view text, size_t pos, std::string_view lower_prefix);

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

// The earliest occurrence at or after `from` of any of the texts prefix + `name` +
// `suffix`, one per prefix: the same answer as an EarliestOf over those texts, found
// by one search for `name` (each occurrence checked for the prefixes before it).
std::optional<TextHit> earliest_prefixed(std::string_view text, size_t from, std::string_view name,
                                         std::initializer_list<std::string_view> prefixes, std::string_view suffix);

}  // namespace kelvo::webdav
