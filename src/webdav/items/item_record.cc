/*
 * Holds the rules that stored item records and their ids must meet: one form for paths, bounded
 * fields, and ids strict enough to serve as file names.
 */
#include "webdav/items/item_record.h"

#include "base/record_kit/load_limits.h"

namespace kelvo::webdav {

std::string remote_path_normalize(std::string_view path) {
  size_t begin = path.find_first_not_of('/');
  if (begin == std::string_view::npos) return {};
  size_t end = path.find_last_not_of('/');
  std::string out;
  // Room for the kept text and the leading slash: for "a/b/" the kept text is 3 bytes and 4 are
  // reserved.
  out.reserve(end - begin + 2);
  out.push_back('/');
  out.append(path.substr(begin, end - begin + 1));
  return out;
}

void item_record_clamp(ItemRecord& record) { kit::apply_load_limits(record); }

bool is_generated_item_id(std::string_view id) {
  constexpr std::string_view prefix = "item_";
  // The length is checked first, so exactly 16 characters are left for the loop. Upper-case digits
  // are refused, because generated ids never contain them.
  if (id.size() != prefix.size() + 16 || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_listing_container_id(std::string_view id) { return id == kRootContainerId || is_generated_item_id(id); }

}  // namespace kelvo::webdav
