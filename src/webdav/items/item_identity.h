// The stable identities of remote items: item ids, content versions and child paths,
// all derived from the remote path alone (SipHash-1-3 under the all-zero key), so that
// every process and every listing gives one child the same values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::webdav {

// "item_" + 16 hex digits of the hash of the child `name` of the folder `parent_path`:
// the text "/<name>" for the mount point ("", "/" or only slashes), otherwise the
// parent without its outer slashes + "/" + name; then the byte 0xFF.
std::string webdav_item_id(std::string_view parent_path, std::string_view name);

// "cv_" + 16 hex digits of the hash of: the path, 0xFF, the folder flag byte, the size
// (8 bytes little-endian, or 8 x 0xFF when unknown), the time's IEEE-754 bits (8 bytes
// little-endian, or 8 zero bytes when unknown).
std::string webdav_content_version(std::string_view path, bool is_dir, std::optional<int64_t> size,
                                   std::optional<double> modified);

// The same content version written over `out` (its buffer reused: no allocation when it
// already holds one).
void webdav_content_version_into(std::string& out, std::string_view path, bool is_dir,
                                 std::optional<int64_t> size, std::optional<double> modified);

// The path of the child `name` of `parent_path`: always begins with "/", "//" collapsed
// once left to right. "Docs" and "/Docs/" both give "/Docs/abc" for "abc".
std::string remote_child_path(std::string_view parent_path, std::string_view name);

}  // namespace kelvo::webdav
