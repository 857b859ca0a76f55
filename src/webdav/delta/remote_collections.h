// The collections of a WebDAV drive's delta store, each made once per commit.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "webdav/delta/webdav_target.h"

namespace kelvo::webdav {

// The collections one commit has made (or found), so a prefix shared by many chunks
// ("_delta", "_delta/objects", a fan-out folder) costs one MKCOL.
class RemoteCollections {
 public:
  bool made(std::string_view path) const { return made_.contains(path); }
  void note(std::string_view path) { made_.emplace(path); }

 private:
  std::set<std::string, std::less<>> made_;
};

// MKCOL for each prefix of `path` (leading and trailing "/" removed; "" needs nothing)
// not in `made` yet, in order from the shortest; an existing collection counts as
// made. The first failure is returned, later prefixes untried.
IoStatus ensure_remote_collections(const WebDavTarget& target, std::string_view path, RemoteCollections& made);

}  // namespace kelvo::webdav
