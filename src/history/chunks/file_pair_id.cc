/*
 * Derives ids by hashing two joined texts; the file id normalises both parts first.
 */
#include "history/chunks/file_pair_id.h"

#include "base/sha256.h"
#include "history/documents/file_key.h"

namespace kelvo::history {

std::string sha256_pair_id32(std::string_view a, std::string_view b) {
  std::string input;
  input.reserve(a.size() + b.size() + 1);
  // The zero byte marks the boundary, so "ab", "c" and "a", "bc" hash differently.
  input.append(a).push_back('\0');
  input.append(b);
  return sha256_hex(input).substr(0, 32);
}

std::string delta_manifest_file_id(std::string_view drive_id, std::string_view file_name) {
  return sha256_pair_id32(normalize_file_key(drive_id), normalize_file_key(file_name));
}

}  // namespace kelvo::history
