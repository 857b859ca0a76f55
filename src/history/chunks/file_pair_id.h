// The 32-character id of an ordered pair of texts, and the file id a tracked file's
// local delta manifests carry.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::history {

// The first 32 of the 64 lower-case hex digits of the SHA-256 of the bytes of `a`,
// one zero byte and the bytes of `b`. Never fails.
std::string sha256_pair_id32(std::string_view a, std::string_view b);

// The fileId of a tracked file's local delta manifests: sha256_pair_id32 of the
// file-name keys of the drive id and of the file name, in that order. A manifest whose
// fileId differs belongs to another file.
std::string delta_manifest_file_id(std::string_view drive_id, std::string_view file_name);

}  // namespace kelvo::history
