// Hydration: a placeholder's whole content taken into the store from kelvon's content
// cache, before the open that wants it succeeds. All or nothing: an open never sees a
// short, zero-filled or partial content.
//
// A cache file Cache/<domainId>/<itemId>/<name> serves when it is a regular file and
// its cache record (".<name>.meta" beside it) gives its size and, when the placeholder
// knows its server ETag, that ETag; a record naming an ETag serves a placeholder that
// names none only at the placeholder's own size and when it is not the copy the
// placeholder is known to have left (StoreRow::left_etag); without a record it serves
// only at the placeholder's own size. A serving file of another size than the
// placeholder's sets the size. A record whose bytes were unsynced in another boot than
// the running one (os/folders/cloud_cache_record.h) makes the file absent. On a miss one download
// record goes to the inbox and the cache folder is watched (inotify) for at most the
// wait; an interrupted open stops waiting. While it waits, the placeholder is judged
// as the store holds it then: when the server's copy changed since the listing, the
// queue fetches the newer one and lists the item with its ETag and size, and the
// reseed that follows lets that copy serve the waiting open; when the reseed gives the
// placeholder the server's item at its place (another id: the queue carried out a
// rename made in the mount), the download is asked again for that item.
//
// A content linked from a cache file whose bytes were not yet on the disk keeps that
// boot in its row (StoreRow::content_boot); a copied content is synced before its row
// says hydrated. After a restart such a content is kept only when the cache file now
// records its bytes synced and is still the same file, else dropped and fetched
// again: a crash never leaves a cut or zero-filled content to be served.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_files_provider/content_files.h"
#include "cloud_files_provider/placeholder_store.h"

namespace kelvo::cloud_files_provider {

inline constexpr std::chrono::milliseconds kHydrationWait{10000};

struct HydrationOptions {
  std::chrono::milliseconds wait = kHydrationWait;
  std::function<bool()> interrupted;  // asked while waiting; true ends the wait (EINTR)
  ContentCopyHooks hooks;
  std::function<void()> stored;  // asked once a content is stored, before its row says so (tests)
};

struct ServingCache {
  std::filesystem::path file;
  uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::string> unsynced_boot;  // the running boot, while its bytes are not on the disk
};

// The cache file of `row` when it serves now.
std::optional<ServingCache> serving_cache_file(const ProviderFolders& folders, const StoreRow& row);

// Whether the hydrated `row`'s content may be served: true but for a content whose
// bytes were unsynced in an earlier boot and are not known synced now, which is then
// dropped (the row no longer hydrated, so the open fetches it again).
bool keep_content_across_boots(PlaceholderStore& store, const StoreRow& row);

// Takes `row`'s content into the store (nothing to do when it is there). A reseed that
// lets the content go between its storing and its row saying so (the server's item
// changed) makes it take the content again for the row as it is then. 0, or an errno:
// EIO when the content could not be had whole within the wait or could not be stored,
// EINTR when the wait was interrupted.
int hydrate_row(PlaceholderStore& store, const StoreRow& row, const HydrationOptions& options);

// How many times an open takes a content again that was let go before it opened it.
inline constexpr int kOpenHydrationTries = 3;

// Opens the content of the file row `row`, read at `path`, by `open_content` (called
// with the row as the store holds it, hydrated; 0, -ENOENT when its content file is
// gone, or another negative errno, which is answered as it is), hydrating it first
// when it is not (with `truncating`, a content not held is made empty instead of
// fetched). A reseed may let the content go before the open takes it, also once the
// row was read hydrated: the row is then read again and its content taken again as it
// is now (a row read hydrated again is opened again), at most kOpenHydrationTries
// times, then -EIO. 0 with `opened` the row whose content was opened; -EIO when the
// row went, else hydrate_row's errno, negated.
int open_hydrated_content(PlaceholderStore& store, std::string_view path, StoreRow row, bool truncating,
                          const HydrationOptions& options, const std::function<int(const StoreRow&)>& open_content,
                          StoreRow& opened);

}  // namespace kelvo::cloud_files_provider
