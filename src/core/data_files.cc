/*
 * Reads and writes whole files by data path. Both functions resolve the path first and pass a
 * refusal back before any file is touched, then leave the work to the helpers that take a real
 * path.
 */
#include "core/data_files.h"

#include "core/data_paths.h"

namespace kelvo {

IoStatus write_file_atomic(const std::filesystem::path& base, std::string_view rel,
                           std::string_view bytes, Durability durability) {
  // resolve_data_path accepts "" as the data root itself, a folder, so a write has to refuse it
  // here.
  if (rel.empty()) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_path"));
  IoResult<std::filesystem::path> target = resolve_data_path(base, rel);
  if (!target) return std::move(target).take_failure();
  return write_file_atomic_at(*target, bytes, durability);
}

IoResult<std::string> read_file_capped(const std::filesystem::path& base, std::string_view rel,
                                       uint64_t cap) {
  IoResult<std::filesystem::path> path = resolve_data_path(base, rel);
  if (!path) return std::move(path).take_failure();
  return read_file_capped_at(*path, cap);
}

}  // namespace kelvo
