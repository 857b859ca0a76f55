/*
 * Turns argument text into JSON in two passes: a flat scan measures the nesting, then the parser
 * runs only on text within the limit.
 */
#include "core/command_payload.h"

namespace kelvo {

namespace {

// The deepest nesting of arrays and objects in `text`, brackets inside strings aside.
size_t nesting_depth(std::string_view text) {
  // Text such as {"a":[1]} gives 2, while "[[" inside quotes gives 0.
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

Result<nlohmann::json> parse_command_payload(std::string_view text) {
  // A depth of 128 still parses; 129 is refused.
  if (nesting_depth(text) > kMaxPayloadDepth) return failure("invalid_json");
  // With exceptions off, bad text comes back as a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return failure("invalid_json");
  return value;
}

}  // namespace kelvo
