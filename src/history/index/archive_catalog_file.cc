#include "history/index/archive_catalog_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/atomic_file.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "base/siphash.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "history/documents/file_key.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// What tells one state of the file from another.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  bool operator==(const FileStamp&) const = default;
};

// The last few catalogue files loaded or written, each by its path, at most
// kCachedCatalogFiles of them and kArchiveCatalogCacheMaxBytes in all. A part read for a
// file shown is read again only when it changed; the least recently used goes first.
inline constexpr size_t kCachedCatalogFiles = 64;

struct CachedCatalog {
  FileStamp stamp;
  SharedArchiveActivityCatalog catalog;
  uint64_t used = 0;
  size_t bytes = 0;
};

struct CatalogCache {
  std::mutex mutex;
  std::map<fs::path, CachedCatalog> files;
  uint64_t uses = 0;
  size_t bytes = 0;
};

CatalogCache& catalog_cache() {
  static auto* cache = new CatalogCache;  // lives to the end of the process
  return *cache;
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

SharedArchiveActivityCatalog cached_if_unchanged(const fs::path& path, const FileStamp& stamp) {
  CatalogCache& cache = catalog_cache();
  std::lock_guard guard(cache.mutex);
  auto it = cache.files.find(path);
  if (it == cache.files.end() || !(it->second.stamp == stamp)) return nullptr;
  it->second.used = ++cache.uses;
  return it->second.catalog;
}

// Erases the entry at `it`; the caller holds the cache's mutex.
void cache_erase_locked(CatalogCache& cache, std::map<fs::path, CachedCatalog>::iterator it) {
  cache.bytes -= it->second.bytes;
  cache.files.erase(it);
}

void cache_forget(const fs::path& path) {
  CatalogCache& cache = catalog_cache();
  std::lock_guard guard(cache.mutex);
  if (auto it = cache.files.find(path); it != cache.files.end()) cache_erase_locked(cache, it);
}

void cache_fill(const fs::path& path, const FileStamp& stamp, SharedArchiveActivityCatalog catalog) {
  // Measured before the lock: a large catalogue takes a while to walk.
  const size_t bytes = kit::memory_bytes(*catalog) + kit::owned_bytes(path) + sizeof(CachedCatalog);
  if (bytes > kArchiveCatalogCacheMaxBytes) {
    cache_forget(path);  // never kept: the next load reads the file
    return;
  }
  CatalogCache& cache = catalog_cache();
  std::lock_guard guard(cache.mutex);
  if (auto it = cache.files.find(path); it != cache.files.end()) cache_erase_locked(cache, it);
  while (!cache.files.empty() &&
         (cache.files.size() >= kCachedCatalogFiles || cache.bytes + bytes > kArchiveCatalogCacheMaxBytes)) {
    auto oldest = std::min_element(cache.files.begin(), cache.files.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    cache_erase_locked(cache, oldest);
  }
  cache.files[path] = CachedCatalog{stamp, std::move(catalog), ++cache.uses, bytes};
  cache.bytes += bytes;
}

SharedArchiveActivityCatalog empty_catalog() { return std::make_shared<const ArchiveActivityCatalog>(); }

// Moves a file that cannot be used out of the way. A new empty catalogue when that
// worked; otherwise `kept` (the file stays, and nothing may be written over it).
IoResult<SharedArchiveActivityCatalog> set_aside(const fs::path& path, std::string_view reason,
                                                 std::string_view why, IoError kept) {
  auto backup = move_aside(path, reason);
  std::cerr << "[history_store] archive activity catalogue " << why;
  if (!backup.ok()) {
    std::cerr << "; could not be moved aside: " << backup.error().message << std::endl;
    return failure(std::move(kept));
  }
  std::cerr << "; moved aside (backup=" << backup->filename().string() << ")" << std::endl;
  return empty_catalog();
}

IoError too_large() {
  return IoError::with_message(IoErrorKind::invalid_data, "archive_activity_catalog_too_large");
}

}  // namespace

std::string archive_catalog_part_rel(std::string_view drive_id, std::string_view file_name) {
  const uint64_t hash = siphash13_texts({normalize_file_key(drive_id), normalize_file_key(file_name)});
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  std::string rel(kArchiveActivityCatalogPartsRel);
  rel.append("/").append(hex, 2).append("/").append(hex, 16).append(".json");
  return rel;
}

IoResult<SharedArchiveActivityCatalog> load_archive_catalog_file(const fs::path& data_root, std::string_view rel) {
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  const fs::path& path = *resolved;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return empty_catalog();
    return failure(IoError::from_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return set_aside(path, "corrupt", "is not a regular file", not_a_regular_file_error());
  }
  const FileStamp stamp = stamp_of(st);
  if (auto cached = cached_if_unchanged(path, stamp)) return cached;
  if (stamp.size > kArchiveActivityCatalogMaxBytes) {
    return set_aside(path, "oversized", "too large (" + std::to_string(stamp.size) + " bytes)", too_large());
  }
  auto bytes = read_file_capped_at(path, kArchiveActivityCatalogMaxBytes);
  if (!bytes.ok()) {
    if (bytes.error().message == "file_too_large") return set_aside(path, "oversized", "too large", too_large());
    if (is_not_a_regular_file(bytes.error())) {
      return set_aside(path, "corrupt", "is not a regular file", not_a_regular_file_error());
    }
    return std::move(bytes).take_failure();
  }
  auto parsed = kit::read_json_text<ArchiveActivityCatalog>(*bytes);
  if (!parsed.ok()) {
    return set_aside(path, "corrupt", "does not parse (" + parsed.error() + ")",
                     IoError::with_message(IoErrorKind::invalid_data, "invalid_json"));
  }
  if (parsed->v == 0) parsed->v = 1;
  auto catalog = std::make_shared<const ArchiveActivityCatalog>(std::move(parsed).value());
  // The stamp from before the read: a file replaced meanwhile differs from it, so the
  // next load reads again.
  cache_fill(path, stamp, catalog);
  return SharedArchiveActivityCatalog(std::move(catalog));
}

IoStatus save_archive_catalog_file(const fs::path& data_root, std::string_view rel,
                                   SharedArchiveActivityCatalog catalog, Durability durability) {
  if (!catalog) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  auto written = write_file_atomic(data_root, rel, kit::to_json_pretty(*catalog), durability);
  if (!written.ok()) return written;
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    cache_forget(*resolved);
  } else {
    cache_fill(*resolved, stamp_of(st), std::move(catalog));
  }
  return {};
}

IoStatus remove_archive_catalog_file(const fs::path& data_root, std::string_view rel) {
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  cache_forget(*resolved);
  if (::unlink(resolved->c_str()) != 0 && errno != ENOENT) return failure(IoError::from_errno(errno));
  return {};
}

bool archive_catalog_whole_file_present(const fs::path& data_root) {
  auto resolved = resolve_data_path(data_root, kArchiveActivityCatalogRel);
  if (!resolved.ok()) return true;
  struct stat st {};
  return ::lstat(resolved->c_str(), &st) == 0 || errno != ENOENT;
}

IoResult<SharedArchiveActivityCatalog> load_archive_activity_catalog(const fs::path& data_root) {
  return load_archive_catalog_file(data_root, kArchiveActivityCatalogRel);
}

void archive_catalog_cache_drop() {
  CatalogCache& cache = catalog_cache();
  std::map<fs::path, CachedCatalog> dropped;
  {
    std::lock_guard guard(cache.mutex);
    dropped.swap(cache.files);
    cache.bytes = 0;
  }
}

size_t archive_catalog_cache_bytes() {
  CatalogCache& cache = catalog_cache();
  std::lock_guard guard(cache.mutex);
  return cache.bytes;
}

}  // namespace kelvo::history
