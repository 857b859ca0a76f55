/*
 * Bounds optional strings and filters parent id lists in place; both helpers judge blankness on
 * trimmed text but leave what they keep untrimmed.
 */
#include "history/documents/load_clamps.h"

#include <algorithm>

#include "base/utf8.h"

namespace kelvo::history {

void clamp_opt_string(std::optional<std::string>& value, size_t max_bytes) {
  if (!value) return;
  if (value->size() > max_bytes) *value = truncate_utf8_to(*value, max_bytes);
  // Tested after the cut, so a value whose first `max_bytes` are all white space becomes absent
  // even when text followed.
  if (trim_unicode_whitespace(*value).empty()) value.reset();
}

void parent_ids_retain_known(std::vector<std::string>& parent_ids, std::string_view own_id,
                             const std::unordered_set<std::string>& known_ids) {
  const std::string_view own = trim_unicode_whitespace(own_id);
  std::erase_if(parent_ids, [&](const std::string& entry) {
    const std::string_view id = trim_unicode_whitespace(entry);
    return id.empty() || id == own || !known_ids.contains(std::string(id));
  });
}

}  // namespace kelvo::history
