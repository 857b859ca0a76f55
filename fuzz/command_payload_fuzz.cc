// The command payload parser on arbitrary bytes: what parses nests no deeper than the
// limit and writes back as text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_payload.h"

namespace {

size_t depth_of(const nlohmann::json& v) {
  size_t deepest = 0;
  if (v.is_structured()) {
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kelvo::parse_command_payload(text);
  if (!parsed.ok()) return 0;
  if (depth_of(parsed.value()) > kelvo::kMaxPayloadDepth) std::abort();
  auto again = kelvo::parse_command_payload(parsed.value().dump());
  if (!again.ok() || again.value() != parsed.value()) std::abort();
  return 0;
}
