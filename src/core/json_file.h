// Typed JSON state files: a declared record written atomically in the pretty form,
// and read back strictly through a size cap.
//
// Each state file has its own typed pair, defined by the record's owner on top of
// these templates, e.g.
//   IoStatus app_preferences_json_write(const path& base, std::string_view rel,
//                                       const AppPreferences& p) {
//     return write_json_atomic(base, rel, p);
//   }
// Include this only in .cc files (it brings in the record kit's templates).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/data_files.h"
#include "core/data_paths.h"
#include "base/io_error.h"
#include "base/record_kit/record_io.h"

namespace kelvo {

// Serialises `record` in the pretty form and replaces the file at data path `rel`
// with it (write_file_atomic). Record writers cannot fail, so every error is the
// file system's.
template <class T>
IoStatus write_json_atomic(const std::filesystem::path& base, std::string_view rel,
                           const T& record) {
  return write_file_atomic(base, rel, kit::to_json_pretty(record));
}

// Reports a reader failure of the file at `rel` on standard error and gives the
// error that the typed readers return for it (kind invalid_data, "invalid_json").
IoError json_parse_failure(std::string_view rel, std::string_view reader_message);

// Reads the file at data path `rel` (at most 64 MiB, read_file_capped) as one T.
// A missing file gives the not-found error and logs nothing; an unreadable document
// writes "read_json parse error (<label>): <message>" to standard error and gives
// kind invalid_data, message "invalid_json". The file is never changed.
template <class T>
IoResult<T> read_json_capped(const std::filesystem::path& base, std::string_view rel) {
  auto bytes = read_file_capped(base, rel);
  if (!bytes.ok()) return std::move(bytes).take_failure();
  auto record = kit::read_json_text<T>(*bytes);
  if (!record.ok()) return failure(json_parse_failure(rel, record.error()));
  return std::move(record).value();
}

}  // namespace kelvo
