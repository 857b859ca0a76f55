/*
 * Prunes a version's parent links in place by one rule, written once for each kind of known-id
 * lookup; a change to one overload must be made in the other.
 */
#include "history/documents/version_parents.h"

#include "base/utf8.h"

namespace kelvo::history {

void retain_known_parent_ids(std::vector<std::string>& parent_ids, std::string_view own_id,
                             const std::unordered_set<std::string_view>& known_ids) {
  std::erase_if(parent_ids, [&](const std::string& parent) {
    // The trimmed view serves the tests only: a kept " v1 " stays stored with its spaces.
    std::string_view trimmed = trim_unicode_whitespace(parent);
    return trimmed.empty() || trimmed == own_id || !known_ids.contains(trimmed);
  });
}

void retain_known_parent_ids(std::vector<std::string>& parent_ids, std::string_view own_id,
                             const VersionIdTable& known) {
  std::erase_if(parent_ids, [&](const std::string& parent) {
    std::string_view trimmed = trim_unicode_whitespace(parent);
    return trimmed.empty() || trimmed == own_id || !known.contains(trimmed);
  });
}

}  // namespace kelvo::history
