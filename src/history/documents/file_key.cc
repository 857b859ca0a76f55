#include "history/documents/file_key.h"

#include <algorithm>

#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo::history {
std::string normalize_file_key(std::string_view name) {
  // Invalid UTF-8 keeps its bytes, so two different invalid names never share a key.
  std::string key = is_valid_utf8(name) ? to_nfc(name) : std::string(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  const size_t first = key.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  const size_t last = key.find_last_not_of('/');
  return key.substr(first, last - first + 1);
}

}  // namespace kelvo::history
