// Small text helpers shared by records and command bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// A copy with the ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal with ASCII letters compared without regard to case;
// other bytes must be equal.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// True when nothing but Unicode white space is left after trimming.
bool is_blank(std::string_view text);

// Removes, in place and keeping the order of the rest, every entry that is empty or
// only Unicode white space.
void drop_empty_strings(std::vector<std::string>& list);

// A text fit to be a key component: ASCII letters, digits, '-', '.' and '_' stay,
// every other character becomes one '_', '_' is trimmed from both ends, an empty
// result is "_", and the result is cut to its first 64 characters.
std::string sanitize_key_component(std::string_view text);

// The value of `text` read as an optional "+" and decimal digits only, within 64 bits;
// none for anything else (empty, a sign alone, another character, an overflow).
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace kelvo
