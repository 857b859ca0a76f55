#include "webdav/delta/remote_collections.h"

#include "webdav/webdav_namespace.h"

namespace kelvo::webdav {

IoStatus RemoteCollections::ensure(const WebDavTarget& target, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t end = 0;
  while (end < path.size()) {
    const size_t slash = path.find('/', end);
    end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view prefix = path.substr(0, end);
    ++end;
    if (made_.contains(prefix)) continue;
    ++requests_;
    auto made = webdav_mkcol(target.server_url, target.mount_point, prefix, target.username, target.password);
    if (!made.ok()) return made;
    made_.emplace(prefix);
  }
  return {};
}

}  // namespace kelvo::webdav
