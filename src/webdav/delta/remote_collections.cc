/*
 * Creates a nested remote folder from the top down, skipping levels the caller's shared record
 * already holds.
 */
#include "webdav/delta/remote_collections.h"

#include "webdav/webdav_namespace.h"

namespace kelvo::webdav {

IoStatus ensure_remote_collections(const WebDavTarget& target, std::string_view path, RemoteCollections& made) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t end = 0;
  while (end < path.size()) {
    const size_t slash = path.find('/', end);
    end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view prefix = path.substr(0, end);
    // Steps past the slash so the next search finds the following one: "a/b" gives "a", then
    // "a/b".
    ++end;
    if (made.made(prefix)) continue;
    auto sent = webdav_mkcol(target.server_url, target.mount_point, prefix, target.username, target.password);
    if (!sent.ok()) return sent;
    made.note(prefix);
  }
  return {};
}

}  // namespace kelvo::webdav
