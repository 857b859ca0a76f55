/*
 * Derives a fixed-length id from two texts hashed together; the manifest id normalizes both names
 * first, so "a\b" and "a/b" give the same one.
 */
#include "history/file_pair_id.h"

#include <openssl/evp.h>

#include "history/file_key.h"

namespace kelvo::history {

std::string sha256_pair_id32(std::string_view a, std::string_view b) {
  std::string input;
  input.reserve(a.size() + b.size() + 1);
  // The NUL marks the border: without it ("ab", "c") and ("a", "bc") would hash alike.
  input.append(a).push_back('\0');
  input.append(b);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) length = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Half of the SHA-256 digest is kept: 16 bytes, 32 hex digits.
  for (unsigned int i = 0; i < 16; ++i) {
    const unsigned char byte = i < length ? digest[i] : 0;
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::string delta_manifest_file_id(std::string_view drive_id, std::string_view file_name) {
  return sha256_pair_id32(normalize_file_key(drive_id), normalize_file_key(file_name));
}

}  // namespace kelvo::history
