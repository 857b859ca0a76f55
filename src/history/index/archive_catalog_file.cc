#include "history/index/archive_catalog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/atomic_file.h"
#include "base/file_stamp.h"
#include "base/journal_header.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "base/read_at.h"
#include "base/siphash.h"
#include "base/unique_fd.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "history/documents/file_key.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// What tells one state of a part from another: its file's stamp and its journal's
// (none without one).
struct PartStamp {
  FileStamp file;
  std::optional<FileStamp> journal;
  bool operator==(const PartStamp&) const = default;
};

// The last few catalogue files loaded or written, each by its path, at most
// kCachedCatalogFiles of them and kArchiveCatalogCacheMaxBytes in all. A part read for a
// file shown is read again only when it changed; the least recently used goes first.
inline constexpr size_t kCachedCatalogFiles = 64;

struct CachedCatalog {
  PartStamp stamp;
  SharedArchiveActivityCatalog catalog;
  uint64_t used = 0;
  size_t bytes = 0;
  // Made here or handed over to change (not made const): may be handed over again.
  bool ours = false;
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

SharedArchiveActivityCatalog cached_if_unchanged(const fs::path& path, const PartStamp& stamp) {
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

void cache_fill(const fs::path& path, const PartStamp& stamp, SharedArchiveActivityCatalog catalog, bool ours) {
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
  cache.files[path] = CachedCatalog{stamp, std::move(catalog), ++cache.uses, bytes, ours};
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

UniqueFd open_journal(const fs::path& journal, int flags) {
  return UniqueFd(::open(journal.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// The changes of the journal at `journal` when it names the part text `text` (empty
// otherwise: none there, not a regular file, another part's, unreadable).
std::string journal_changes_for(const fs::path& journal, std::string_view text) {
  UniqueFd fd = open_journal(journal, O_RDONLY);
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kArchiveActivityCatalogMaxBytes);
  std::string read;
  if (!pread_up_to(fd.get(), read, 0, static_cast<size_t>(size))) return {};
  size_t changes_at = 0;
  const std::optional<JournalHeader> header = read_journal_header(read, changes_at);
  if (!header || !journal_names_text(*header, text)) return {};
  return read.substr(changes_at);
}

template <class V>
void set_entries(std::map<std::string, V>& into, std::map<std::string, V>& from, bool (*gone)(const V&)) {
  for (auto& [key, value] : from) {
    if (gone(value)) {
      into.erase(key);
    } else {
      into.insert_or_assign(key, std::move(value));
    }
  }
}

bool rollup_gone(const PeriodRollup& rollup) { return rollup.version_count == 0; }
bool day_gone(const std::vector<DayFileRef>& files) { return files.empty(); }

// Applies the journal's changes `changes` to `catalog`, in order; a line without its
// end or that does not read as a change is skipped. Each file's stubs are put in a
// list at its first put, so that each line costs what it names.
void apply_changes(ArchiveActivityCatalog& catalog, std::string_view changes) {
  struct Listed {
    std::list<CatalogVersionStub> stubs;
    std::unordered_map<std::string, std::list<CatalogVersionStub>::iterator> place;
  };
  std::map<std::string, Listed> lists;
  while (!changes.empty()) {
    const size_t end = changes.find('\n');
    if (end == std::string_view::npos) break;  // cut off: never finished
    const std::string_view line = changes.substr(0, end);
    changes.remove_prefix(end + 1);
    auto change = kit::read_json_text<ArchiveCatalogPartChange>(line);
    if (!change.ok()) continue;
    catalog.updated_at_ms = change->updated_at_ms;
    set_entries(catalog.years, change->years, rollup_gone);
    set_entries(catalog.months, change->months, rollup_gone);
    set_entries(catalog.days, change->days, rollup_gone);
    set_entries(catalog.hours, change->hours, rollup_gone);
    set_entries(catalog.day_files, change->day_files, day_gone);
    if (change->annotated) catalog.annotated = std::move(*change->annotated);
    if (change->put.empty()) continue;
    auto [at, made] = lists.try_emplace(change->file_key);
    Listed& listed = at->second;
    if (made) {
      if (auto node = catalog.file_versions.extract(change->file_key)) {
        for (CatalogVersionStub& stub : node.mapped()) {
          auto it = listed.stubs.insert(listed.stubs.end(), std::move(stub));
          listed.place.emplace(it->version_id, it);
        }
      }
    }
    // From the last: a new stub's `before` may name one put after it.
    for (auto put = change->put.rbegin(); put != change->put.rend(); ++put) {
      if (auto found = listed.place.find(put->stub.version_id); found != listed.place.end()) {
        *found->second = std::move(put->stub);
        continue;
      }
      auto before = listed.stubs.end();
      if (put->before) {
        if (auto anchor = listed.place.find(*put->before); anchor != listed.place.end()) before = anchor->second;
      }
      auto it = listed.stubs.insert(before, std::move(put->stub));
      listed.place.emplace(it->version_id, it);
    }
  }
  for (auto& [key, listed] : lists) {
    std::vector<CatalogVersionStub> stubs;
    stubs.reserve(listed.stubs.size());
    for (CatalogVersionStub& stub : listed.stubs) stubs.push_back(std::move(stub));
    catalog.file_versions.insert_or_assign(key, std::move(stubs));
  }
}

size_t stub_count(const ArchiveActivityCatalog& catalog) {
  size_t count = 0;
  for (const auto& [key, stubs] : catalog.file_versions) count += stubs.size();
  return count;
}

// The stamp of the part at `path` as it is now (its file examined already as `file`).
PartStamp part_stamp(const fs::path& path, const FileStamp& file) {
  return PartStamp{file, file_stamp_at(archive_catalog_journal_path(path))};
}

// Appends `change` to the journal of the part at `path`, synced as `durability` says.
// True when appended; false when the part must be written whole instead (no journal,
// one that does not name this very file, one whose last line is cut off, or one past
// its budget), nothing written. Fails with the append's or the sync's failure, the
// journal cut back to where it was.
IoResult<bool> append_change(const fs::path& path, const ArchiveCatalogPartChange& change, Durability durability) {
  UniqueFd fd = open_journal(archive_catalog_journal_path(path), O_RDWR | O_APPEND);
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string head;
  if (!pread_up_to(fd.get(), head, 0, 4096)) return false;
  size_t changes_at = 0;
  const std::optional<JournalHeader> header = read_journal_header(head, changes_at);
  if (!header) return false;
  const std::optional<FileStamp> part = file_stamp_at(path);
  if (!part || !journal_names_file(*header, *part)) return false;
  std::string last;
  if (size == 0 || !pread_up_to(fd.get(), last, size - 1, 1) || last != "\n") return false;
  std::string line = kit::to_json_compact(change);
  line.push_back('\n');
  if (size + line.size() > std::max(kArchiveCatalogJournalMinBudget, header->base_bytes / 4)) return false;
  IoStatus wrote = write_all(fd.get(), line);
  if (wrote.ok() && durability_syncs_bytes(durability) && ::fdatasync(fd.get()) != 0)
    wrote = failure(IoError::from_errno(errno));
  if (!wrote.ok()) {
    // What reached the file goes: the sync failed, so no line of it may stay.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 && durability_syncs_bytes(durability))
      (void)::fdatasync(fd.get());
    return std::move(wrote).take_failure();
  }
  return true;
}

IoStatus unlink_if_there(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(IoError::from_errno(errno));
  return {};
}

// Writes `catalog` whole at `path` (the data path `rel`), its journal started afresh
// naming the file written (a long part) or removed, then keeps it as the snapshot.
IoStatus save_whole(const fs::path& data_root, std::string_view rel, const fs::path& path,
                    SharedArchiveActivityCatalog catalog, Durability durability, bool ours) {
  const std::string text = kit::to_json_pretty(*catalog);
  const fs::path journal = archive_catalog_journal_path(path);
  const bool journal_there = file_stamp_at(journal).has_value();
  // A journal's lines may already be durable: the new file is made durable before the
  // journal that names it, or a power cut could keep the journal and lose the file.
  auto written = write_file_atomic(data_root, rel, text, journal_there ? Durability::now : durability);
  if (!written.ok()) return written;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    cache_forget(path);
    return {};
  }
  const FileStamp file = file_stamp_of(st);
  IoStatus journal_done;
  if (stub_count(*catalog) >= kArchiveCatalogJournalMinStubs) {
    journal_done = write_file_atomic_at(journal, journal_header_line(text, file), durability);
  } else if (journal_there) {
    journal_done = unlink_if_there(journal);
  }
  if (!journal_done.ok()) {
    cache_forget(path);  // the journal is as it was: the next load reads both again
    return journal_done;
  }
  cache_fill(path, part_stamp(path, file), std::move(catalog), ours);
  return {};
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

fs::path archive_catalog_journal_path(const fs::path& part) {
  fs::path journal = part;
  journal += ".journal";
  return journal;
}

namespace {

// The part at `path` (the data path `rel`): a kept snapshot (`ours` whether it may be
// handed over to change) or one read and kept.
IoResult<SharedArchiveActivityCatalog> load_at(const fs::path& path, bool* ours) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return empty_catalog();
    return failure(IoError::from_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return set_aside(path, "corrupt", "is not a regular file", not_a_regular_file_error());
  }
  const PartStamp stamp = part_stamp(path, file_stamp_of(st));
  if (ours == nullptr) {
    if (auto cached = cached_if_unchanged(path, stamp)) return cached;
  } else {
    CatalogCache& cache = catalog_cache();
    std::lock_guard guard(cache.mutex);
    auto it = cache.files.find(path);
    if (it != cache.files.end() && it->second.stamp == stamp) {
      SharedArchiveActivityCatalog kept = it->second.catalog;
      // Held by no one but the cache: handed over, and no later load is given it.
      *ours = it->second.ours && kept.use_count() == 2;
      if (*ours) cache_erase_locked(cache, it);
      return kept;
    }
  }
  if (stamp.file.size > kArchiveActivityCatalogMaxBytes) {
    return set_aside(path, "oversized", "too large (" + std::to_string(stamp.file.size) + " bytes)", too_large());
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
  if (stamp.journal) apply_changes(*parsed, journal_changes_for(archive_catalog_journal_path(path), *bytes));
  auto catalog = std::make_shared<ArchiveActivityCatalog>(std::move(parsed).value());
  if (ours != nullptr) {
    // Read for a change: the caller's alone, kept once it is saved.
    *ours = true;
    return SharedArchiveActivityCatalog(std::move(catalog));
  }
  // The stamp from before the read: a file replaced or appended to meanwhile differs
  // from it, so the next load reads again.
  cache_fill(path, stamp, catalog, true);
  return SharedArchiveActivityCatalog(std::move(catalog));
}

}  // namespace

IoResult<SharedArchiveActivityCatalog> load_archive_catalog_file(const fs::path& data_root, std::string_view rel) {
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  return load_at(*resolved, nullptr);
}

IoResult<std::shared_ptr<ArchiveActivityCatalog>> load_archive_catalog_file_to_change(const fs::path& data_root,
                                                                                      std::string_view rel) {
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  bool ours = false;
  auto loaded = load_at(*resolved, &ours);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  // Made by this file, never as const: it may be changed once no one else holds it.
  if (ours) return std::const_pointer_cast<ArchiveActivityCatalog>(std::move(loaded).value());
  return std::make_shared<ArchiveActivityCatalog>(**loaded);
}

IoStatus save_archive_catalog_file(const fs::path& data_root, std::string_view rel,
                                   SharedArchiveActivityCatalog catalog, Durability durability) {
  if (!catalog) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  return save_whole(data_root, rel, *resolved, std::move(catalog), durability, false);
}

IoStatus save_archive_catalog_file_change(const fs::path& data_root, std::string_view rel,
                                          std::shared_ptr<ArchiveActivityCatalog> catalog,
                                          const ArchiveCatalogPartChange& change, Durability durability) {
  if (!catalog) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  const fs::path& path = *resolved;
  if (stub_count(*catalog) >= kArchiveCatalogJournalMinStubs) {
    auto appended = append_change(path, change, durability);
    if (!appended.ok()) {
      cache_forget(path);
      return std::move(appended).take_failure();
    }
    if (*appended) {
      if (auto file = file_stamp_at(path)) {
        cache_fill(path, part_stamp(path, *file), std::move(catalog), true);
      } else {
        cache_forget(path);
      }
      return {};
    }
  }
  return save_whole(data_root, rel, path, std::move(catalog), durability, true);
}

IoResult<bool> archive_catalog_append_change_only(const fs::path& data_root, std::string_view rel,
                                                  const ArchiveCatalogPartChange& change, Durability durability) {
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  cache_forget(*resolved);
  return append_change(*resolved, change, durability);
}

IoStatus remove_archive_catalog_file(const fs::path& data_root, std::string_view rel) {
  auto resolved = resolve_data_path(data_root, rel);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  cache_forget(*resolved);
  if (auto removed = unlink_if_there(archive_catalog_journal_path(*resolved)); !removed.ok()) return removed;
  return unlink_if_there(*resolved);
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
