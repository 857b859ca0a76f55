// Reader failures of the record kit and the texts that describe them.
//
// Inside the kit a failure unwinds as a ReadError; the kit's entry points
// (record_io.h) catch it and hand the message back in a Result, so it never
// leaves the kit. Messages follow one wording everywhere:
//   "missing field `k`", "duplicate field `k`", "duplicate key `k`" (of a map),
//   "invalid type: F, expected E", "invalid value: F, expected E",
//   "invalid length N, expected E", "unknown variant `v`, expected one of `a`, `b`",
//   "trailing characters", "EOF while parsing a value", ...
// and, when the text position is known, " at line L column C".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::kit {

struct ReadError {
  std::string message;
};

// The text with quotes, backslashes and control characters escaped as a programmer
// would write them ("\0" for U+0000).
std::string escaped_text(std::string_view text);
// "string \"abc\"" (the text escaped as above).
std::string describe_string(std::string_view text);
std::string describe_unsigned(uint64_t value);  // "integer `5`"
std::string describe_signed(int64_t value);     // "integer `-1`"
std::string describe_double(double value);      // "floating point `5.0`"
std::string describe_bool(bool value);          // "boolean `true`"

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string duplicate_map_key(std::string_view key);  // "duplicate key `k`" (escaped)
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

// "struct X with N elements" ("with 1 element" for one).
std::string struct_with_elements(std::string_view record_name, size_t count);

}  // namespace kelvo::kit
