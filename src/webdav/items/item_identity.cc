#include "webdav/items/item_identity.h"

#include <bit>
#include <cstdio>

#include "base/siphash.h"

namespace kelvo::webdav {
namespace {

std::string hex_id(std::string_view prefix, uint64_t hash) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  std::string out(prefix);
  out.append(digits, 16);
  return out;
}

void append_le64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string_view trim_slashes(std::string_view text) {
  size_t begin = text.find_first_not_of('/');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of('/') - begin + 1);
}

}  // namespace

std::string webdav_item_id(std::string_view parent_path, std::string_view name) {
  std::string_view parent = trim_slashes(parent_path);
  std::string input;
  input.reserve(parent.size() + name.size() + 2);
  if (parent.empty()) {
    input.push_back('/');
  } else {
    input.append(parent);
    input.push_back('/');
  }
  input.append(name);
  input.push_back('\xFF');
  return hex_id("item_", history::siphash13(input));
}

std::string webdav_content_version(std::string_view path, bool is_dir, std::optional<int64_t> size,
                                   std::optional<double> modified) {
  std::string input(path);
  input.push_back('\xFF');
  input.push_back(is_dir ? '\x01' : '\x00');
  append_le64(input, size ? static_cast<uint64_t>(*size) : ~uint64_t{0});
  append_le64(input, modified ? std::bit_cast<uint64_t>(*modified) : uint64_t{0});
  return hex_id("cv_", history::siphash13(input));
}

std::string remote_child_path(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty() || parent_path == "/") return "/" + std::string(name);
  std::string_view parent = trim_slashes(parent_path);
  std::string joined;
  joined.reserve(parent.size() + name.size() + 2);
  if (!parent.empty()) {
    joined.push_back('/');
    joined.append(parent);
  }
  joined.push_back('/');
  joined.append(name);
  if (joined.find("//") == std::string::npos) return joined;
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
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
