#include "history/documents/document_file_name_peek.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <string>

#include "base/read_at.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "history/documents/file_key.h"

namespace kelvo::history {
namespace {

constexpr size_t kBaseHeadBytes = 4096;
constexpr size_t kJournalPeekMaxBytes = size_t{16} << 20;
constexpr std::string_view kFieldName = "\"fileName\":";

// The value of the fileName field at `at` (the field's name there) as the store prints
// it: optional spaces, then a string without an escape. None when it is not so.
std::optional<std::string_view> printed_value(std::string_view text, size_t at) {
  size_t i = at + kFieldName.size();
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const size_t start = i + 1;
  const size_t end = text.find_first_of("\"\\", start);
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return text.substr(start, end - start);
}

// Whether the printed value names `key`; none when it cannot be told.
std::optional<bool> value_names_key(std::string_view text, size_t at, std::string_view key) {
  const auto value = printed_value(text, at);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return normalize_file_key(trim_unicode_whitespace(*value)) == key;
}

// The file `name` of the folder, opened for reading without following a link; invalid
// when it is not a regular file or cannot be opened, `absent` set when there is none.
UniqueFd open_regular(int folder_fd, const char* name, bool& absent) {
  UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  absent = !fd.valid() && errno == ENOENT;
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

}  // namespace

std::optional<bool> history_document_names_key(int folder_fd, std::string_view key) {
  bool absent = false;
  const UniqueFd base = open_regular(folder_fd, "history.json", absent);
  if (!base.valid()) return std::nullopt;
  std::string head;
  if (!pread_up_to(base.get(), head, 0, kBaseHeadBytes)) return std::nullopt;
  // The store prints the document's own fields before its versions, which carry no file
  // name: the first fileName of the text is the document's.
  const size_t at = head.find(kFieldName);
  if (at == std::string::npos) return std::nullopt;
  const auto named = value_names_key(head, at, key);
  if (!named || !*named) return named;

  const UniqueFd journal = open_regular(folder_fd, "history.json.journal", absent);
  if (!journal.valid()) return absent ? std::optional<bool>(true) : std::nullopt;
  struct stat st {};
  if (::fstat(journal.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kJournalPeekMaxBytes)
    return std::nullopt;
  std::string lines;
  if (!pread_up_to(journal.get(), lines, 0, kJournalPeekMaxBytes)) return std::nullopt;
  // Each line's head may name the file anew; every one must name this key.
  for (size_t pos = lines.find(kFieldName); pos != std::string::npos; pos = lines.find(kFieldName, pos + 1)) {
    const auto line_names = value_names_key(lines, pos, key);
    if (!line_names || !*line_names) return line_names;
  }
  return true;
}

}  // namespace kelvo::history
