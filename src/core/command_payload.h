// Reading a call's arguments text from the interface (pages, the developer tool).
#pragma once

#include <string_view>

#include "base/json.h"

#include "base/result.h"

namespace kelvo {

// Arguments may nest at most this deep; deeper payloads are refused before parsing,
// so nothing downstream recurses without bound.
inline constexpr size_t kMaxPayloadDepth = 128;

// Parses the arguments JSON of a call. "invalid_json" for text that is not JSON or
// nests deeper than kMaxPayloadDepth.
Result<nlohmann::json> parse_command_payload(std::string_view text);

}  // namespace kelvo
