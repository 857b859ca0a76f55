// The language of the texts the core produces: "ko" (the default) or "en".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo {

// "en" when the trimmed, ASCII-lower-cased text begins with "en"; "ko" otherwise.
std::string normalize_ui_locale(std::string_view text);

// The stored interface language of `data_root` ("ko" or "en").
std::string current_ui_locale(const std::filesystem::path& data_root);

}  // namespace kelvo
