// The first line of a journal kept beside a file that is otherwise written whole (a
// history document, a catalogue part): which text of that file the journal continues
// (its length and SipHash-1-3) and the file as written (inode and times). A reader
// takes the journal only with the very text it names; a writer appends only to the
// journal of that very file, so that a copy elsewhere is read by its content and
// folded at its first save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_stamp.h"

namespace kelvo {

struct JournalHeader {
  std::string journal_of;  // the text's SipHash-1-3, 16 hex digits
  uint64_t base_bytes = 0;
  uint64_t base_inode = 0;
  int64_t base_mtime_ns = 0;
  int64_t base_ctime_ns = 0;
};

// The header line (compact JSON, then a line feed) of a journal that continues the text
// `base`, written as the file `written`.
std::string journal_header_line(std::string_view base, const FileStamp& written);

// The header of the journal text `text` (its first line) and where what follows it
// begins; none when the first line is not whole or not a header.
std::optional<JournalHeader> read_journal_header(std::string_view text, size_t& rest_at);

// Whether `header` continues the text `base` (its length and hash).
bool journal_names_text(const JournalHeader& header, std::string_view base);

// Whether `header` was started beside the very file whose stamp is `file` (its size,
// inode and times; the device is not recorded).
bool journal_names_file(const JournalHeader& header, const FileStamp& file);

}  // namespace kelvo
