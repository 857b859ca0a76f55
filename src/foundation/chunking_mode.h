// Names of the chunking modes of the delta store.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// "auto" when the trimmed text is "auto" in any case; "fastcdc_v1" when it is
// "cdc", "fastcdc" or "fastcdc_v1" (ASCII case ignored); "fixed_4m" otherwise.
std::string parse_chunking_mode(std::string_view text);

}  // namespace kelvo
