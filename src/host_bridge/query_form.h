// The query string of a bridge request, decoded once into its pairs.
//
// Pieces are split at "&", each at its first "="; "+" stands for a space, "%XX" for
// its byte (a "%" not followed by two hexadecimal digits stays as it is); the bytes
// are then read as UTF-8, each invalid sequence becoming U+FFFD. Empty pieces are
// skipped. A route's record takes only the keys it declares; a declared key given
// twice is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kelvo {

class QueryForm {
 public:
  // The pairs of `query` (the text after "?", without the fragment).
  static QueryForm parse(std::string_view query);

  // The value of `key`; nothing when absent; "duplicate field `key`" when given twice.
  Result<std::optional<std::string>, std::string> text(std::string_view key) const;
  // The value of `key` as a decimal unsigned 32-bit number (one leading "+" allowed);
  // a value that is not one fails with "invalid digit found in string" or
  // "number too large to fit in target type".
  Result<std::optional<uint32_t>, std::string> u32(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace kelvo
