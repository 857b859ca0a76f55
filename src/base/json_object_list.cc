#include "base/json_object_list.h"

#include <algorithm>

#include "base/json.h"

#include "base/record_kit/json_writer.h"

namespace kelvo {

namespace {
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxEntryBytes = 8192;
constexpr size_t kMaxListBytes = 65536;
// At least the length of the compact text of `v` (record kit writer), counted without
// writing it: each string byte as its longest escape, each number as its longest
// form. Stops counting once past `limit` and returns a value over it.
size_t compact_size_bound(const nlohmann::json& v, size_t limit) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary: return 4;
    case T::boolean: return 5;
    case T::number_unsigned:
    case T::number_integer: return 20;
    case T::number_float: return 32;
    case T::string: return 2 + 6 * v.get_ref<const std::string&>().size();
    case T::array: {
      size_t total = 2 + v.size();
      for (const auto& e : v) {
        if (total > limit) break;
        total += compact_size_bound(e, limit - total);
      }
      return total;
    }
    case T::object: {
      size_t total = 2 + v.size();
      for (const auto& [k, e] : v.items()) {
        if (total > limit) break;
        total += 3 + 6 * k.size();
        if (total > limit) break;
        total += compact_size_bound(e, limit - total);
      }
      return total;
    }
  }
  return limit + 1;
}

// True when no entry of `list` can be over its limit nor the kept list over its own:
// bounding then keeps exactly the objects among the first entries.
bool surely_within_bounds(const std::vector<nlohmann::json>& list) {
  const size_t n = std::min(list.size(), kMaxEntries);
  size_t total = 2 + n;
  for (size_t i = 0; i < n; ++i) {
    if (!list[i].is_object()) continue;
    const size_t bound = compact_size_bound(list[i], kMaxEntryBytes);
    if (bound > kMaxEntryBytes) return false;
    total += bound;
    if (total > kMaxListBytes) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<nlohmann::json>> json_object_list_bounded(std::vector<nlohmann::json> list) {
  if (surely_within_bounds(list)) {
    if (list.size() > kMaxEntries) list.resize(kMaxEntries);
    std::erase_if(list, [](const nlohmann::json& op) { return !op.is_object(); });
    if (list.empty()) return std::nullopt;
    return list;
  }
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

bool json_object_list_is_bounded(const std::vector<nlohmann::json>& list) {
  if (list.empty() || list.size() > kMaxEntries) return false;
  if (!std::all_of(list.begin(), list.end(), [](const nlohmann::json& op) { return op.is_object(); })) return false;
  return surely_within_bounds(list);
}

std::optional<std::vector<nlohmann::json>> json_object_list_bounded_opt(
    std::optional<std::vector<nlohmann::json>> list) {
  if (!list || list->empty()) return std::nullopt;
  return json_object_list_bounded(std::move(*list));
}

}  // namespace kelvo
