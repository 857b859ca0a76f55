#include "cloud_files_provider/hydration.h"

#include "cloud_files_provider/placeholder_fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/unique_fd.h"
#include "cloud_files_provider/inbox_records.h"
#include "cloud_files_provider/provider_log.h"
#include "os/folders/cloud_cache_record.h"
#include "os/folders/known_folders.h"

namespace kelvo::cloud_files_provider {

namespace {

constexpr int kInterruptCheckMs = 100;
// A reseed let the content go between its storing and its row saying so.
constexpr int kLetGoMeanwhile = -1;
// A reseed gave the placeholder the server's item at its place (another id or name)
// while the open waited for the download asked for the item it named before.
constexpr int kItemChangedMeanwhile = -2;
constexpr int kHydrationTries = 3;

std::optional<std::filesystem::path> cache_folder_of(const ProviderFolders& folders, const ItemIdentity& item) {
  if (!write_back_copy_path(folders, item, 0)) return std::nullopt;  // the same three checked parts
  return folders.cache / item.domain_id / item.item_id;
}

// A sample's content: its staging copy, whole, or EIO at once (nothing to wait for).
int hydrate_from_staging(PlaceholderStore& store, const StoreRow& row, const HydrationOptions& options) {
  if (!is_cloud_files_path_component(*row.staging)) return EIO;
  auto stored = store_content_from(store.folders().staging / *row.staging, store.content_path(row.id), options.hooks);
  if (!stored.ok()) {
    provider_log("ERROR", "HYDRATE staging missing - refusing (no network fallback)");
    return EIO;
  }
  if (options.stored) options.stored();
  if (!store.set_hydrated_if_stored(row.id, row.etag, *stored, std::nullopt)) return kLetGoMeanwhile;
  provider_log("HYDRATE", "HYDRATE_FROM_STAGING bytes=" + std::to_string(*stored));
  return 0;
}

bool same_item(const ItemIdentity& a, const ItemIdentity& b) {
  return a.domain_id == b.domain_id && a.item_id == b.item_id && a.name == b.name;
}

// `asked` as the store holds it now, while it is still that placeholder (the same row
// at the same place, of the same drive): a reseed since may have given it the ETag and
// size of a newer server copy, the one the queue fetched for this very open, or the
// server's item at its place (the server's ids follow the paths, so once the queue has
// carried out a rename made in the mount the file comes back under a new id). Nothing
// when it is no longer that placeholder (gone, or moved).
std::optional<StoreRow> as_listed_now(PlaceholderStore& store, const StoreRow& asked) {
  std::optional<StoreRow> now = store.find(asked.path());
  if (!now || now->id != asked.id || now->identity.has_value() != asked.identity.has_value() ||
      (now->identity && now->identity->domain_id != asked.identity->domain_id)) {
    return std::nullopt;
  }
  return now;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

bool keep_content_across_boots(PlaceholderStore& store, const StoreRow& row) {
  if (!row.hydrated || !row.content_boot || *row.content_boot == current_boot_id()) return true;
  if (row.identity) {
    const auto cache = serving_cache_file(store.folders(), row);
    if (cache && !cache->unsynced_boot && same_file(store.content_path(row.id), cache->file)) {
      store.set_content_synced(row.id);
      return true;
    }
  }
  provider_log("HYDRATE", "content written unsynced before a restart - dropped, fetched again");
  store.set_dehydrated(row.id);
  return false;
}

std::optional<ServingCache> serving_cache_file(const ProviderFolders& folders, const StoreRow& row) {
  if (!row.identity) return std::nullopt;
  const auto folder = cache_folder_of(folders, *row.identity);
  if (!folder) return std::nullopt;
  const std::string& name = row.identity->name;
  ServingCache cache{*folder / name, 0, std::nullopt};
  struct stat st {};
  if (::lstat(cache.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  cache.size = static_cast<uint64_t>(st.st_size);
  bool damaged = false;
  const auto record = cloud_cache_record_read(*folder / ("." + name + ".meta"), &damaged);
  if (damaged) return std::nullopt;  // a record cut short (by a crash): fetched again
  if (record) {
    if (!cloud_cache_bytes_trusted(*record)) return std::nullopt;  // unsynced before a restart
    if (record->size != cache.size) return std::nullopt;  // still being written, or damaged
    // The bytes of the server copy the row names: a record of another ETag is an
    // older copy. A row naming no ETag (a listing after a save of ours may name none)
    // names only its size: a copy fetched under an ETag serves it at that size and
    // when it is not the copy the row left, so the bytes from before the save are
    // never taken for it; the queue fetches the copy again.
    if (row.etag ? record->etag != row.etag
                 : record->etag && (record->size != row.size || record->etag == row.left_etag)) {
      return std::nullopt;
    }
    cache.etag = record->etag;
    cache.unsynced_boot = record->unsynced_boot;
    return cache;
  }
  if (cache.size != row.size) return std::nullopt;
  cache.etag = row.etag;
  return cache;
}

namespace {

// One try of hydrate_row: 0, an errno, or kLetGoMeanwhile.
int hydrate_once(PlaceholderStore& store, const StoreRow& asked, const HydrationOptions& options) {
  StoreRow row = asked;
  const ProviderFolders& folders = store.folders();
  if (row.staging) return hydrate_from_staging(store, row, options);
  if (!row.identity) return EIO;
  const auto folder = cache_folder_of(folders, *row.identity);
  if (!folder) return EIO;

  std::optional<ServingCache> cache = serving_cache_file(folders, row);
  if (!cache) {
    provider_log("HYDRATE", "cache miss - download requested from kelvon's queue");
    (void)create_dir_all(*folder);
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.valid()) {
      (void)::inotify_add_watch(watch.get(), folder->c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    }
    const uint64_t sequence = store.next_record_sequence();
    if (!write_inbox_record(folders, "download", sequence, download_record_text(*row.identity, drive_relative_path(row.path()), sequence)).ok()) {
      provider_log("ERROR", "HYDRATE download record not written");
    }
    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    while (!(cache = serving_cache_file(folders, row))) {
      if (options.interrupted && options.interrupted()) {
        provider_log("HYDRATE", "wait interrupted - open refused");
        return EINTR;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int slice = static_cast<int>(std::min<int64_t>(left.count(), kInterruptCheckMs));
      if (watch.valid()) {
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, slice) > 0) {
          char events[4096];
          while (::read(watch.get(), events, sizeof events) > 0) {
          }
        }
      } else {
        ::poll(nullptr, 0, slice);
      }
      // The queue, fetching a server copy newer than the placeholder's ETag, records
      // that copy's ETag and lists the item with it; the reseed that follows lands
      // within a slice of the wait.
      auto now = as_listed_now(store, asked);
      if (!now) {
        provider_log("ERROR", "HYDRATE placeholder gone while waiting - open refused");
        return EIO;
      }
      // Now another item: the download asked for lands in the cache of the item named
      // before, never this one's; it is asked for again.
      if (now->identity && !same_item(*now->identity, *row.identity)) return kItemChangedMeanwhile;
      row = std::move(*now);
    }
    if (!cache) {
      provider_log("ERROR", "HYDRATE content missing after the wait - open refused");
      return EIO;
    }
  }
  const std::filesystem::path content = store.content_path(row.id);
  auto stored = store_content_from(cache->file, content, options.hooks);
  if (!stored.ok() || *stored != cache->size) {
    (void)::unlink(content.c_str());
    provider_log("ERROR", "HYDRATE storing the content failed");
    return EIO;
  }
  // Linked, the content is the cache file and on the disk once it is; a copy is synced
  // here (no later sync would reach it).
  std::optional<std::string> unsynced_boot;
  if (same_file(content, cache->file)) {
    unsynced_boot = cache->unsynced_boot;
  } else if (!sync_file_and_folder(content).ok()) {
    (void)::unlink(content.c_str());
    provider_log("ERROR", "HYDRATE syncing the copied content failed");
    return EIO;
  }
  if (options.stored) options.stored();
  if (!store.set_hydrated_if_stored(row.id, row.etag, *stored, cache->etag, unsynced_boot)) return kLetGoMeanwhile;
  provider_log("HYDRATE", "HYDRATE_FROM_ENGINE_CACHE bytes=" + std::to_string(*stored));
  return 0;
}

}  // namespace

int hydrate_row(PlaceholderStore& store, const StoreRow& asked, const HydrationOptions& options) {
  StoreRow row = asked;
  for (int tries = 0; !row.hydrated; ++tries) {
    if (tries == kHydrationTries) {
      provider_log("ERROR", "HYDRATE placeholder changed by reseeds at each try - open refused");
      return EIO;
    }
    const int err = hydrate_once(store, row, options);
    if (err != kLetGoMeanwhile && err != kItemChangedMeanwhile) return err;
    // The server's item changed while its content was taken: the row as it is now
    // (its new ETag and size, or the item now listed at its place) is hydrated again,
    // so the open never ends on a row that says hydrated with no content, nor waits
    // for a copy already gone or for one that never comes to this item's cache.
    provider_log("HYDRATE", err == kLetGoMeanwhile
                                ? "content let go by a reseed while stored - taken again"
                                : "placeholder now names the item listed at its place - asked again");
    auto now = as_listed_now(store, asked);
    if (!now) return EIO;  // no longer that placeholder
    row = std::move(*now);
  }
  return 0;
}

int open_hydrated_content(PlaceholderStore& store, std::string_view path, StoreRow row, bool truncating,
                          const HydrationOptions& options, const std::function<int(const StoreRow&)>& open_content,
                          StoreRow& opened) {
  // A reseed may let the content go again before the open takes it (the server's item
  // changed meanwhile), also once the row was read hydrated: it is then taken again for
  // the row as it is now, a few times.
  for (int tries = 0;; ++tries) {
    if (row.hydrated) {
      const int err = open_content(row);
      if (err != -ENOENT) {
        if (err == 0) opened = row;
        return err;
      }
      auto now = store.find(path);
      if (!now) return -EIO;
      row = std::move(*now);
      if (row.hydrated) {
        // Another open hydrated it meanwhile: opened again, a few times.
        if (tries == kOpenHydrationTries) {
          provider_log("ERROR", std::string("OPEN content not opened: ") + std::strerror(ENOENT));
          return -EIO;
        }
        continue;
      }
      provider_log("HYDRATE", "content let go by a reseed before it was opened - taken again");
    }
    if (tries == kOpenHydrationTries) {
      provider_log("ERROR", "HYDRATE content let go by reseeds each time it was taken - open refused");
      return -EIO;
    }
    if (tries > 0) provider_log("HYDRATE", "content let go by a reseed while opening - taken again");
    if (truncating) {
      // The whole content is known: none. Nothing to fetch.
      const int fd = ::open(store.content_path(row.id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                            0600);
      if (fd < 0) return -EIO;
      ::close(fd);
      if (!store.set_hydrated_if_stored(row.id, row.etag, 0, row.etag)) {
        auto now = store.find(path);
        if (!now) return -EIO;
        row = std::move(*now);
        continue;  // a reseed changed the row meanwhile: as it is now
      }
    } else {
      const int err = hydrate_row(store, row, options);
      if (err != 0) return -err;
    }
    auto now = store.find(path);
    if (!now) return -EIO;
    row = std::move(*now);
  }
}

}  // namespace kelvo::cloud_files_provider
