/*
 * Builds the wording of read errors as plain strings; nothing here throws an error or keeps state.
 * The `describe_*` functions phrase what was found, and their result can serve as the `found`
 * argument of `invalid_type` or `invalid_value`, which add what was expected. For instance,
 * `describe_bool(true)` with "a string" gives "invalid type: boolean `true`, expected a string".
 */
#include "base/record_kit/read_error.h"

#include <charconv>
#include <cstdio>

#include "base/record_kit/json_writer.h"

namespace kelvo::kit {

std::string escaped_text(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string describe_string(std::string_view text) { return "string \"" + escaped_text(text) + "\""; }

std::string duplicate_map_key(std::string_view key) { return "duplicate key `" + escaped_text(key) + "`"; }

std::string describe_unsigned(uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string describe_signed(int64_t value) { return "integer `" + std::to_string(value) + "`"; }
// `format_double` keeps a point or exponent in finite numbers, so 5.0 reads `5.0` and is not
// mistaken for an integer.
std::string describe_double(double value) { return "floating point `" + format_double(value) + "`"; }
std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// The ending depends on how many names there are: "nothing" for none, `a` alone, `a` or `b` for
// two, and "one of `a`, `b`, `c`" from three up, in the order given.
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(found) + "`, expected ";
  if (names.empty()) return out + "nothing";
  if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string struct_with_elements(std::string_view record_name, size_t count) {
  return "struct " + std::string(record_name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace kelvo::kit
