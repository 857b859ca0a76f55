#include "base/json_object_list.h"

#include <nlohmann/json.hpp>

#include "base/record_kit/json_writer.h"

namespace kelvo {

namespace {
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxEntryBytes = 8192;
constexpr size_t kMaxListBytes = 65536;
}  // namespace

std::optional<std::vector<nlohmann::json>> json_object_list_bounded(std::vector<nlohmann::json> list) {
  std::vector<nlohmann::json> kept;
  std::vector<size_t> sizes;
  const size_t n = std::min(list.size(), kMaxEntries);
  for (size_t i = 0; i < n; ++i) {
    if (!list[i].is_object()) continue;
    size_t bytes = kit::compact_json(list[i]).size();
    if (bytes > kMaxEntryBytes) continue;
    kept.push_back(std::move(list[i]));
    sizes.push_back(bytes);
  }
  // Compact text of the list: brackets plus the entries joined by commas.
  auto list_bytes = [&] {
    size_t total = 2;
    for (size_t s : sizes) total += s;
    return total + (sizes.empty() ? 0 : sizes.size() - 1);
  };
  while (kept.size() >= 2 && list_bytes() > kMaxListBytes) {
    kept.pop_back();
    sizes.pop_back();
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::vector<nlohmann::json>> json_object_list_bounded_opt(
    std::optional<std::vector<nlohmann::json>> list) {
  if (!list || list->empty()) return std::nullopt;
  return json_object_list_bounded(std::move(*list));
}

}  // namespace kelvo
