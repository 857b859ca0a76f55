// Bounds on lists of free JSON objects kept inside records (semantic operations,
// saved comparison operations), so that such a list never grows a record without end.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

// Keeps, of the first 256 entries, those that are JSON objects whose compact text is
// at most 8192 bytes; then drops entries from the end while the kept list's compact
// text exceeds 65536 bytes and it holds two or more. None when nothing is kept.
std::optional<std::vector<nlohmann::json>> json_object_list_bounded(std::vector<nlohmann::json> list);

// Whether json_object_list_bounded keeps `list` exactly as it is: a list of at most 256
// entries, all objects, surely within both byte limits. Reads the list, copies nothing.
bool json_object_list_is_bounded(const std::vector<nlohmann::json>& list);

// None for none or an empty list, else json_object_list_bounded.
std::optional<std::vector<nlohmann::json>> json_object_list_bounded_opt(
    std::optional<std::vector<nlohmann::json>> list);

}  // namespace kelvo
