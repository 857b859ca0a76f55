// The sync root as a FUSE file system over the placeholder store.
//
// Listing, lookup and attributes come from the store alone; a file's content is
// fetched only when it is opened (hydration.h), and the open succeeds only with all of
// it stored. Changes go back to kelvon as inbox records (inbox_records.h) before the
// call returns: a write is copied out and recorded when its handle is flushed, a
// deletion or rename is recorded before it is made, each record numbered in the order
// made. A file or folder made in a drive's folder is the drive's too: it takes a new
// item id ("local-<n>") and is sent (a folder as a creation, a file as its write-back).
// Hard and symbolic links and device nodes are refused (EPERM); a rename into another
// drive's folder is EXDEV, so file managers copy and delete instead; names follow the
// component rule (EINVAL), and one over 255 bytes is ENAMETOOLONG. A folder's time
// changes when an entry is made, deleted or renamed in it.
//
// The mount: default_permissions, auto_unmount (the mount goes when the process does,
// even killed), no allow_other, type fuse.kelvo; at least 32 loop threads, so opens
// waiting for a download never hold up listings.
#pragma once

#include <functional>

#include "cloud_files_provider/hydration.h"
#include "cloud_files_provider/placeholder_store.h"

namespace kelvo::cloud_files_provider {

inline constexpr unsigned kLoopMaxThreads = 64;

struct FsOptions {
  HydrationOptions hydration;  // `interrupted` is set by the file system
  std::function<void()> mounted;  // called once the mount is made, before the loop runs
  // Whether the loop ends on SIGTERM, SIGINT or SIGHUP through the file system library's
  // own handlers. A caller that takes those signals itself (and ends the loop by
  // detaching the mount) sets this false.
  bool library_signal_handlers = true;
};

// Mounts the file system on the sync root of `store` and serves it until it is
// unmounted (or, with the library's signal handlers, SIGTERM, SIGINT or SIGHUP
// arrives); then unmounts. 0 after a clean end, 1 when it could not be mounted.
int serve_placeholder_fs(PlaceholderStore& store, const FsOptions& options);

// A path below the sync root as the records carry it: without its first component
// (the drive's folder). "Drive/A/x.psd" -> "A/x.psd".
std::string drive_relative_path(std::string_view store_path);

}  // namespace kelvo::cloud_files_provider
