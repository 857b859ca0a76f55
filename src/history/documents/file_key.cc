#include "history/documents/file_key.h"

#include <algorithm>

#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo::history {
namespace {

constexpr size_t kMaxFileKeyBytes = 262144;

bool usable_key(std::string_view key) {
  return !key.empty() && key.size() <= kMaxFileKeyBytes && !has_control_character(key);
}

}  // namespace

std::string normalize_file_key(std::string_view name) {
  std::string key = to_nfc(is_valid_utf8(name) ? std::string(name) : utf8_percent_escape_invalid(name));
  std::replace(key.begin(), key.end(), '\\', '/');
  const size_t first = key.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  const size_t last = key.find_last_not_of('/');
  return key.substr(first, last - first + 1);
}

std::string file_key_disk_name(std::string_view key) {
  if (key.find('%') == std::string_view::npos) return std::string(key);
  std::string bytes = percent_unescape_upper(key);
  return is_valid_utf8(bytes) ? std::string(key) : bytes;
}

Result<FileKey> FileKey::from_arg(std::string_view text) {
  std::string key = normalize_file_key(trim_unicode_whitespace(text));
  if (!usable_key(key)) return failure("invalid_input");
  return FileKey(std::move(key));
}

Result<FileKey> FileKey::from_disk_name(std::string_view bytes) {
  if (is_valid_utf8(bytes) && bytes.find('%') != std::string_view::npos &&
      !is_valid_utf8(percent_unescape_upper(bytes)))
    return failure("unrepresentable_file_name");
  std::string key = normalize_file_key(bytes);
  if (!usable_key(key)) return failure("invalid_input");
  return FileKey(std::move(key));
}

FileKey FileKey::of(std::string_view name) { return FileKey(normalize_file_key(name)); }

}  // namespace kelvo::history
