/*
 * Writes and reads the first line of a journal and compares it with a text or a file stamp. The
 * same hash_text serves writing and checking, and the record's field names are part of the stored
 * line, so changing either would stop existing journals from being recognised.
 */
#include "base/journal_header.h"

#include <cstdio>

#include "base/record_kit/record_io.h"
#include "base/siphash.h"

namespace kelvo::kit {

template <>
struct RecordSpec<JournalHeader> {
  using R = JournalHeader;
  static constexpr std::string_view name = "JournalHeader";
  static constexpr auto fields = std::tuple{
      field("journalOf", &R::journal_of).required().cut_to(64),
      field("baseBytes", &R::base_bytes).required(),
      field("baseInode", &R::base_inode).required(),
      field("baseMtimeNs", &R::base_mtime_ns).required(),
      field("baseCtimeNs", &R::base_ctime_ns).required(),
  };
};

}  // namespace kelvo::kit

namespace kelvo {
namespace {

std::string hash_text(std::string_view text) {
  // Sixteen digits and the closing NUL; zero padding fixes the length, so a hash of 0x1f becomes
  // 000000000000001f.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(history::siphash13(text)));
  return std::string(hex, 16);
}

}  // namespace

std::string journal_header_line(std::string_view base, const FileStamp& written) {
  const JournalHeader header{hash_text(base), base.size(), written.inode, written.mtime_ns, written.ctime_ns};
  std::string line = kit::to_json_compact(header);
  line.push_back('\n');
  return line;
}

std::optional<JournalHeader> read_journal_header(std::string_view text, size_t& rest_at) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto header = kit::read_json_text<JournalHeader>(text.substr(0, end));
  if (!header.ok()) return std::nullopt;
  // Set only on success. With the line feed at index 120 the rest begins at 121, which equals
  // text.size() when nothing follows.
  rest_at = end + 1;
  return std::move(header).value();
}

bool journal_names_text(const JournalHeader& header, std::string_view base) {
  // The length is compared first, so a text of another length is not hashed.
  return header.base_bytes == base.size() && header.journal_of == hash_text(base);
}

bool journal_names_file(const JournalHeader& header, const FileStamp& file) {
  return file.size == header.base_bytes && file.inode == header.base_inode && file.mtime_ns == header.base_mtime_ns &&
         file.ctime_ns == header.base_ctime_ns;
}

}  // namespace kelvo
