#include "history/documents/document_file_name_peek.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <string>

#include "base/read_at.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "history/documents/document_summary.h"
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

// What the few printed fields of a stored document say.
struct Peeked {
  std::optional<bool> names_key;
  bool base_shows_versions = false;  // its versions list has an entry
  bool journal_drops = false;        // a journal line removes versions
};

// Whether the printed versions list of `head` (the first, which is the document's: no
// field before it is so named) is there and has an entry.
bool shows_versions(std::string_view head) {
  constexpr std::string_view kVersions = "\"versions\":";
  const size_t at = head.find(kVersions);
  if (at == std::string_view::npos) return false;
  const size_t open = head.find_first_not_of(" \n\r\t", at + kVersions.size());
  if (open == std::string_view::npos || head[open] != '[') return false;
  const size_t next = head.find_first_not_of(" \n\r\t", open + 1);
  return next != std::string_view::npos && head[next] == '{';
}

Peeked peek(int folder_fd, std::string_view key) {
  Peeked out;
  bool absent = false;
  const UniqueFd base = open_regular(folder_fd, "history.json", absent);
  if (!base.valid()) return out;
  std::string head;
  if (!pread_up_to(base.get(), head, 0, kBaseHeadBytes)) return out;
  // The store prints the document's own fields before its versions, which carry no file
  // name: the first fileName of the text is the document's.
  const size_t at = head.find(kFieldName);
  if (at == std::string::npos) return out;
  const auto named = value_names_key(head, at, key);
  if (!named || !*named) {
    out.names_key = named;
    return out;
  }
  out.base_shows_versions = shows_versions(head);

  const UniqueFd journal = open_regular(folder_fd, "history.json.journal", absent);
  if (!journal.valid()) {
    if (absent) out.names_key = true;
    return out;
  }
  struct stat st {};
  if (::fstat(journal.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kJournalPeekMaxBytes) return out;
  std::string lines;
  if (!pread_up_to(journal.get(), lines, 0, kJournalPeekMaxBytes)) return out;
  // Each line's head may name the file anew; every one must name this key.
  for (size_t pos = lines.find(kFieldName); pos != std::string::npos; pos = lines.find(kFieldName, pos + 1)) {
    const auto line_names = value_names_key(lines, pos, key);
    if (!line_names || !*line_names) {
      out.names_key = line_names;
      return out;
    }
  }
  out.names_key = true;
  out.journal_drops = lines.find("\"drop\":") != std::string::npos;
  return out;
}

}  // namespace

std::optional<bool> history_document_names_key(int folder_fd, std::string_view key) {
  return peek(folder_fd, key).names_key;
}

bool history_document_shows_versions(int folder_fd, std::string_view key) {
  // A summary that speaks for the document as it is now tells its name and its count
  // without the journal's lines being read.
  if (const std::optional<HistoryDocumentSummary> summary = history_summary_read_in(folder_fd)) {
    const std::string& name = summary->newest.file_name;
    return summary->version_count > 0 && is_valid_utf8(name) &&
           normalize_file_key(trim_unicode_whitespace(name)) == key;
  }
  const Peeked peeked = peek(folder_fd, key);
  return peeked.names_key == std::optional<bool>(true) && peeked.base_shows_versions && !peeked.journal_drops;
}

}  // namespace kelvo::history
