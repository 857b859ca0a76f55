// A file's content taken into the store: Store/Content/<id> is a hard link to the
// source when the file system allows one, else a copy (temporary file, rename). Either
// way all of it or nothing: a short copy, a read error or a size that changed on the
// way leaves no content file behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/io_error.h"

namespace kelvo::cloud_files_provider {

// Ways to reach the failures of a copy in tests; unset members behave as the system.
struct ContentCopyHooks {
  std::function<bool()> refuse_link;                            // true: no hard link is made
  std::function<ssize_t(int fd, void* buf, size_t n, off_t at)> pread;  // the copy's reads
};

// Stores the regular file `source` at `target` (replacing it); its size.
IoResult<uint64_t> store_content_from(const std::filesystem::path& source, const std::filesystem::path& target,
                                      const ContentCopyHooks& hooks);

// Makes `target` a file of its own when it shares its inode with another name (a
// content linked from the cache), so writing to it never changes the cache.
IoStatus unshare_content(const std::filesystem::path& target);

}  // namespace kelvo::cloud_files_provider
