// The collections of a WebDAV drive's delta store, each made once per commit.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "webdav/delta/webdav_target.h"

namespace kelvo::webdav {

// Remembers the collections one commit has made (or found), so a prefix shared by
// many chunks ("_delta", "_delta/objects", a fan-out folder) costs one MKCOL.
class RemoteCollections {
 public:
  // MKCOL for each prefix of `path` (leading and trailing "/" removed; "" needs
  // nothing) not made yet in this commit, in order from the shortest; an existing
  // collection counts as made. The first failure is returned, later prefixes untried.
  IoStatus ensure(const WebDavTarget& target, std::string_view path);

  // How many MKCOL requests this commit has sent.
  size_t requests_sent() const { return requests_; }

 private:
  std::set<std::string, std::less<>> made_;
  size_t requests_ = 0;
};

}  // namespace kelvo::webdav
