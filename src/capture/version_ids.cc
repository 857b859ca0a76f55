/*
 * Makes and recognises version ids; both directions share the prefix, and a change to one side
 * must be matched in the other.
 */
#include "capture/version_ids.h"

#include "base/random_uuid.h"

namespace kelvo::capture {
namespace {

constexpr std::string_view kPrefix = "ev_";
constexpr size_t kSuffixDigits = 32;
// The largest uint64_t, 18446744073709551615, has 20 digits.
constexpr size_t kMaxTimeDigits = 20;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string new_version_id(uint64_t now_ms) {
  std::string suffix;
  // A UUID's 36 characters less its 4 dashes leave the 32 that the check demands.
  for (char c : random_uuid_v4())
    if (c != '-') suffix.push_back(c);
  return std::string(kPrefix) + std::to_string(now_ms) + "_" + suffix;
}

bool is_generated_version_id(std::string_view id) {
  if (!id.starts_with(kPrefix)) return false;
  id.remove_prefix(kPrefix.size());
  const size_t sep = id.find('_');
  if (sep == std::string_view::npos || sep == 0 || sep > kMaxTimeDigits) return false;
  for (char c : id.substr(0, sep))
    if (c < '0' || c > '9') return false;
  const std::string_view suffix = id.substr(sep + 1);
  if (suffix.size() != kSuffixDigits) return false;
  for (char c : suffix)
    if (!is_lower_hex(c)) return false;
  // Without dashes the UUID's third group starts at index 12 (8+4) and its fourth at 16.
  const char variant = suffix[16];
  return suffix[12] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace kelvo::capture
