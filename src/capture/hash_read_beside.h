// A content hash that another reader of the capture's source file takes while the
// capture stores it: an upload that hashes the bytes it sends as it reads them. The
// capture then does not read and hash the file a second time for its contentHash.
//
// The hash is taken on the same rule as the capture's own hash before a store: it
// holds only for the file it was read from, named by its stamp (device, inode, size,
// modification time), equal before and after that read. The store uses it only when
// the file it opened has exactly that stamp, before and after the store; otherwise
// (none given, another stamp) it hashes the file itself. The store holds the history's
// locks while it waits, so it waits no longer than it took to store the file (an
// upload over a slow link is not waited for: the file is hashed here then).
#pragma once

#include <future>
#include <optional>
#include <string>

#include "history/chunks/content_source.h"

namespace kelvo::capture {

struct HashedRead {
  std::string sha256;                // 64 lower-case hex digits of the bytes read
  history::FileContentStamp stamp;   // the file's, the same before and after the read
};

// Fulfilled once the other read is over: none when it did not read the whole file
// through, or the file's stamp changed while it read. Whoever makes one fulfils it on
// every path, so that a store waiting for it goes on at once.
using HashedReadFuture = std::shared_future<std::optional<HashedRead>>;

}  // namespace kelvo::capture
