#include "history/documents/file_key.h"

#include "base/utf8.h"

namespace kelvo::history {
namespace {

constexpr size_t kMaxFileKeyBytes = 262144;

bool usable_key(std::string_view key) {
  return !key.empty() && key.size() <= kMaxFileKeyBytes && !has_control_character(key);
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Every "%" of `text` begins "%" and two upper-case hex digits, and there is one.
bool only_escapes(std::string_view text) {
  bool any = false;
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (at + 2 >= text.size() || !upper_hex(text[at + 1]) || !upper_hex(text[at + 2])) return false;
    any = true;
  }
  return any;
}

std::string_view without_end_slashes(std::string_view name) {
  const size_t first = name.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const size_t last = name.find_last_not_of('/');
  return name.substr(first, last - first + 1);
}

// The bytes of a name whose key is escaped: the key with its escapes undone, or, for a
// plain key, nothing. Decoding is repeated while the text is all escapes and valid, so
// a literal name that spells an escaped one is told apart from it by one more level.
std::optional<std::string> escaped_key_bytes(std::string_view key) {
  if (!only_escapes(key)) return std::nullopt;
  std::string bytes = percent_unescape_upper(key);
  std::string level = bytes;
  while (is_valid_utf8(level)) {
    if (!only_escapes(level)) return std::nullopt;
    level = percent_unescape_upper(level);
  }
  return bytes;
}

// Whether the name's own bytes cannot stand as its key: not UTF-8, or a text that
// would be read back as an escaped key.
bool name_needs_escape(std::string_view name) {
  return !is_valid_utf8(name) || escaped_key_bytes(name).has_value();
}

std::string key_of_bytes(std::string_view bytes) {
  const std::string_view name = without_end_slashes(bytes);
  return name_needs_escape(name) ? utf8_percent_escape_invalid(name) : std::string(name);
}

}  // namespace

std::string normalize_file_key(std::string_view name) {
  if (!is_valid_utf8(name)) return key_of_bytes(name);
  const std::string_view text = without_end_slashes(name);
  if (auto bytes = escaped_key_bytes(text)) return key_of_bytes(*bytes);
  return std::string(text);
}

std::string disk_name_file_key(std::string_view bytes) { return key_of_bytes(bytes); }

std::string file_key_disk_name(std::string_view key) {
  if (auto bytes = escaped_key_bytes(key)) return std::move(*bytes);
  return std::string(key);
}

Result<FileKey> FileKey::from_arg(std::string_view text) {
  std::string key = normalize_file_key(text);
  // A blank text names no file (a page's empty field), though it is kept as it is.
  if (!usable_key(key) || trim_unicode_whitespace(key).empty()) return failure("invalid_input");
  return FileKey(std::move(key));
}

Result<FileKey> FileKey::from_disk_name(std::string_view bytes) {
  std::string key = disk_name_file_key(bytes);
  if (!usable_key(key)) return failure("invalid_input");
  return FileKey(std::move(key));
}

FileKey FileKey::of(std::string_view name) { return FileKey(normalize_file_key(name)); }

}  // namespace kelvo::history
