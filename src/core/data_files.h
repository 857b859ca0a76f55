// Whole-file reads and atomic writes of the program's state files, named by their
// data path under the data root (resolve_data_path: "History/..." follows the
// history root).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/io_error.h"

namespace kelvo {

// write_file_atomic_at on the data path `rel` under `base`. A `rel` that
// resolve_data_path refuses, or that names no file (""), is "invalid_path" and
// nothing is written.
IoStatus write_file_atomic(const std::filesystem::path& base, std::string_view rel,
                           std::string_view bytes, Durability durability = Durability::now);

// read_file_capped_at on the data path `rel` under `base`; a refused `rel` is
// "invalid_path".
IoResult<std::string> read_file_capped(const std::filesystem::path& base, std::string_view rel,
                                       uint64_t cap = kReadFileCap);

}  // namespace kelvo
