// Small files of derived data kept beside a history document (history.json.swept,
// history.json.summary): each names the files it speaks for by their stamps, read and
// written under the file's stripe, and rewritten in place, so that once made it never
// changes its folder's entries (a folder's stamp is itself one of the facts such a file
// may record). A file that does not read, or whose stamps are not those of the files
// now, means "not known": never a source of anything that cannot be found again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/file_stamp.h"
#include "base/record_kit/fields.h"
#include "base/unique_fd.h"

namespace kelvo::history {

// A file's stamp as such a file records it.
struct DerivedFileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
};

DerivedFileStamp derived_stamp_of(const FileStamp& stamp);
FileStamp file_stamp_of_derived(const DerivedFileStamp& stamp);

// The regular file at `path` opened with `flags` (O_CREAT makes it, mode 0600), never
// through a link; invalid otherwise.
UniqueFd open_derived_beside(const std::filesystem::path& path, int flags);

// Replaces the text of the file open at `fd` in place; false when it could not (the
// file may then hold part of it, which does not read as a record).
bool write_derived_in_place(int fd, const std::string& text);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::DerivedFileStamp> {
  using R = history::DerivedFileStamp;
  static constexpr std::string_view name = "DerivedFileStamp";
  static constexpr auto fields = std::tuple{
      field("device", &R::device).required(),   field("inode", &R::inode).required(),
      field("size", &R::size).required(),       field("mtimeNs", &R::mtime_ns).required(),
      field("ctimeNs", &R::ctime_ns).required(),
  };
};

}  // namespace kelvo::kit
