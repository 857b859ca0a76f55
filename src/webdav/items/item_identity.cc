/*
 * Derives ids, content versions and paths of remote items from their text, without any state. Both
 * kinds of id build a byte string, hash it with SipHash-1-3 and write the 64 bits as 16 lower-case
 * hex digits behind a prefix. The byte layout is the contract: changing a separator, the slash
 * trimming or the byte order gives every item a new identity that no longer matches the stored
 * ones.
 */
#include "webdav/items/item_identity.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "base/siphash.h"

namespace kelvo::webdav {
namespace {

std::string hex_id(std::string_view prefix, uint64_t hash) {
  char digits[17];
  // The padding to 16 digits keeps every id the same length, which `is_generated_item_id` demands;
  // a hash of 0x1f ends in "001f". The 17th byte holds the terminator and is not appended.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  std::string out(prefix);
  out.append(digits, 16);
  return out;
}

std::string_view identity_trim_slashes(std::string_view text) {
  size_t begin = text.find_first_not_of('/');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of('/') - begin + 1);
}

}  // namespace

std::string webdav_item_id(std::string_view parent_path, std::string_view name) {
  // Outer slashes go first, so "Docs", "/Docs" and "/Docs/" give a child the same id.
  std::string_view parent = identity_trim_slashes(parent_path);
  std::string input;
  input.reserve(parent.size() + name.size() + 2);
  if (parent.empty()) {
    input.push_back('/');
  } else {
    input.append(parent);
    input.push_back('/');
  }
  input.append(name);
  // 0xFF never occurs in valid UTF-8, so the end marker cannot be mistaken for part of a name.
  input.push_back('\xFF');
  return hex_id("item_", history::siphash13(input));
}

std::string webdav_content_version(std::string_view path, bool is_dir, std::optional<int64_t> size,
                                   std::optional<double> modified) {
  std::string out;
  webdav_content_version_into(out, path, is_dir, size, modified);
  return out;
}

void webdav_content_version_into(std::string& out, std::string_view path, bool is_dir, std::optional<int64_t> size,
                                 std::optional<double> modified) {
  // The hashed bytes: on the stack for the usual paths, else on the heap.
  constexpr size_t kTail = 18;
  // The tail is the marker, the folder flag and two 8-byte numbers, 18 bytes in all, so paths of
  // up to 494 bytes fit on the stack.
  char local[512];
  std::string heap;
  char* input = local;
  if (path.size() + kTail > sizeof local) {
    heap.resize(path.size() + kTail);
    input = heap.data();
  }
  // The path is copied and hashed before `out` is written.
  std::memcpy(input, path.data(), path.size());
  char* at = input + path.size();
  *at++ = '\xFF';
  *at++ = is_dir ? '\x01' : '\x00';
  const uint64_t size_bits = size ? static_cast<uint64_t>(*size) : ~uint64_t{0};
  const uint64_t time_bits = modified ? std::bit_cast<uint64_t>(*modified) : uint64_t{0};
  // Shifting byte by byte fixes the order on every machine: a size of 258 (0x0102) is written as
  // 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) *at++ = static_cast<char>((size_bits >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) *at++ = static_cast<char>((time_bits >> (8 * i)) & 0xFF);
  const uint64_t hash = history::siphash13(std::string_view(input, path.size() + kTail));
  static constexpr char kHex[] = "0123456789abcdef";
  out.resize(19);
  out[0] = 'c';
  out[1] = 'v';
  out[2] = '_';
  // Takes the highest four bits first: the shift runs from 60 for i = 0 down to 0 for i = 15,
  // giving the same digits as "%016llx".
  for (int i = 0; i < 16; ++i) out[3 + i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
}

std::string remote_child_path(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty() || parent_path == "/") return "/" + std::string(name);
  std::string_view parent = identity_trim_slashes(parent_path);
  std::string joined;
  joined.reserve(parent.size() + name.size() + 2);
  if (!parent.empty()) {
    joined.push_back('/');
    joined.append(parent);
  }
  joined.push_back('/');
  joined.append(name);
  // Usual paths have no double slash and return here without a second string.
  if (joined.find("//") == std::string::npos) return joined;
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    // Each pair becomes one slash and is then skipped, so the result is not looked at again:
    // "/a///b" becomes "/a//b".
    if (joined.compare(i, 2, "//") == 0) {
      out.push_back('/');
      i += 2;
    } else {
      out.push_back(joined[i++]);
    }
  }
  return out;
}

}  // namespace kelvo::webdav
