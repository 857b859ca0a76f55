#include "cloud_files/download_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "analysis/file_extension.h"
#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud_files/cache_syncs.h"
#include "cloud_files/entry_steps.h"
#include "cloud_files/inbox_merge.h"
#include "cloud_files/item_lookup.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/queue_trace.h"
#include "cloud_files/uploaded_content.h"
#include "drives/drive_seeding.h"
#include "drives/placeholder_drive_hook.h"
#include "history/chunks/version_content.h"
#include "history/location/storage_pools_config.h"
#include "os/folders/known_folders.h"
#include "previews/history_document_helpers.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"
#include "webdav/partial_download_origin.h"
#include "webdav/sync/item_resolution.h"
#include "webdav/sync/remote_tree_sync.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::cloud_files {

namespace {

namespace fs = std::filesystem;

enum class Standing { nothing, regular, folder, other };

Standing standing_at(const fs::path& p, uint64_t* size = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Standing::nothing;
  if (S_ISREG(st.st_mode)) {
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return Standing::regular;
  }
  return S_ISDIR(st.st_mode) ? Standing::folder : Standing::other;
}

// Removes whatever stands at `p` without following it: a folder with all below it (a
// link inside is removed, not followed), anything else unlinked.
void clear_path(const fs::path& p) {
  std::error_code ignored;
  if (standing_at(p) == Standing::folder) {
    fs::remove_all(p, ignored);
  } else {
    (void)::unlink(p.c_str());
  }
}

// Creates Cache/<domain>/<item> and checks that each of its three levels is a real
// folder, never a link that would carry the cache elsewhere.
IoStatus make_cache_folder(const fs::path& cloud_files_root, const fs::path& folder) {
  IoStatus made = create_dir_all(folder);
  if (!made.ok()) return made;
  fs::path level = folder;
  for (int i = 0; i < 3; ++i) {
    if (standing_at(level) != Standing::folder) {
      return failure(queue_error(IoErrorKind::invalid_input, "invalid_path"));
    }
    level = level.parent_path();
  }
  (void)cloud_files_root;
  return {};
}

void refresh_in_background(const QueueEnv& env, const Drive& drive) {
  if (!env.state) return;
  if (DriveSeeding* seeding = env.state->services->find<DriveSeeding>()) {
    (void)seeding->start(env.credentials, env.root, drive, placeholder_drive_reseed(*env.state->services));
  }
}

std::string line_of(std::string_view head, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string line = "[queue] ";
  line += head;
  for (const auto& [key, value] : values) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  return line;
}

// Puts the whole body in `partial` at `cache_file` with its record `record`. With
// `noted` (the record naming the running boot as unsynced was written, synced, while
// the body arrived) the file takes its name before its bytes reach the disk, so that a
// reader waiting for it does not wait for the sync: the rename, then the record with
// the boot, unsynced itself (a crash leaves the noted one, or this one cut short:
// either way the file is fetched again), then the sync of the file and its folder and
// the record without the boot. Without `noted` the bytes are synced before the rename.
IoStatus place_fetched_file(const fs::path& partial, const fs::path& cache_file, const std::string& name,
                            const CacheRecord& record, bool noted, CacheSyncs* syncs) {
  const fs::path record_file = queue_cache_record_path(cache_file, name);
  if (!noted) {
    (void)::unlink(record_file.c_str());
    if (IoStatus synced = sync_file_and_folder(partial); !synced.ok()) return synced;
  }
  if (standing_at(cache_file) == Standing::folder || standing_at(cache_file) == Standing::other) clear_path(cache_file);
  if (::rename(partial.c_str(), cache_file.c_str()) != 0) return failure(IoError::from_errno(errno));
  if (noted) {
    CacheRecord unsynced = record;
    unsynced.unsynced_boot = current_boot_id();
    if (IoStatus told = cloud_cache_record_write(record_file, unsynced, Durability::by_group_sync); !told.ok()) {
      return told;
    }
    // From here the provider serves the file; what follows is off its open's path, and
    // a moment later when owed (cache_syncs.h): the sync stalls the file system's
    // other writers, the provider taking this file among them.
    if (syncs && syncs->owe(cache_file, record_file, unsynced)) return {};
    if (IoStatus synced = sync_file_and_folder(cache_file); !synced.ok()) {
      return {};  // the record keeps the boot: served in this boot only, fetched again after it
    }
  } else {
    (void)sync_file_and_folder(cache_file);
  }
  return cloud_cache_record_write(record_file, record);
}

enum class Filled { yes, no };

// Writes the newest local version of `candidate` to the cache file with its record
// naming `etag`: filled when it had bytes. Only a version holding `current`, the
// server's content now, is taken (not filled otherwise); its bytes are checked against
// that hash as they are written. The file is placed as a fetched one is
// (place_fetched_file): with the record serving nothing that names the running boot
// written first, its bytes are synced after it takes its name.
IoResult<Filled> fill_from_local_history(const QueueEnv& env, const QueueEntry& entry, const std::string& candidate,
                                         const fs::path& cache_file, const std::string& name,
                                         const UploadedContent& current, const std::optional<std::string>& etag) {
  const std::shared_ptr<AppState> state = queue_record_state(env);
  auto version = previews::latest_history_version(*state, entry.domain_id, candidate);
  if (!version) return Filled::no;
  if (!version->content_hash || ascii_lower(trim_unicode_whitespace(*version->content_hash)) != current.sha256 ||
      version->size_bytes != current.size) {
    return Filled::no;
  }
  history::VersionContentRef ref;
  ref.snapshot_rel = std::string(trim_unicode_whitespace(version->snapshot_rel));
  if (ref.snapshot_rel.empty()) return Filled::no;
  if (version->storage_pool_id && !trim_unicode_whitespace(*version->storage_pool_id).empty()) {
    ref.storage_pool_id = std::string(*version->storage_pool_id);
  }
  ref.content_hash = version->content_hash;
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(env.root);
  const fs::path staging = cache_file.parent_path() / ("." + name + ".history");
  const fs::path record_file = queue_cache_record_path(cache_file, name);
  bool noted = false;
  if (const std::string& boot = current_boot_id(); !boot.empty()) {
    noted = cloud_cache_fetching_record_write(record_file, boot).ok();
  }
  auto written = history::materialize_version_to_file(env.root, pools, ref, staging,
                                                      noted ? Durability::by_group_sync : Durability::now);
  if (!written.ok()) return std::move(written).take_failure();
  if (*written == 0) {
    (void)::unlink(staging.c_str());
    return Filled::no;
  }
  if (IoStatus placed =
          place_fetched_file(staging, cache_file, name, CacheRecord{etag, *written, std::nullopt}, noted,
                             env.cache_syncs.get());
      !placed.ok()) {
    (void)::unlink(staging.c_str());
    return std::move(placed).take_failure();
  }
  return Filled::yes;
}

void probe_header(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry, const FoundItem& item) {
  const auto ext = analysis::file_name_extension(item.record.name);
  if (!ext || (*ext != "psd" && *ext != "psb")) return;
  if (!item.record.size || *item.record.size < static_cast<int64_t>(kHeaderProbeMinBytes)) return;
  const Drive& d = *access.drive;
  auto got = webdav::webdav_get_range(d.server_url.value_or(""), access.mount_point, item.path,
                                      d.username.value_or(""), access.password, 0, kHeaderProbeBytes - 1);
  if (!got.ok()) {
    queue_trace(env.root, line_of("fp_webdav_bootstrap_header_miss", {{"domainId", entry.domain_id},
                                                                       {"itemId", entry.item_id},
                                                                       {"err", got.error().message}}));
    return;
  }
  const bool sig = got->size() >= 4 && got->compare(0, 4, "8BPS") == 0;
  queue_trace(env.root, line_of("fp_webdav_bootstrap_header", {{"domainId", entry.domain_id},
                                                                {"itemId", entry.item_id},
                                                                {"bytes", std::to_string(got->size())},
                                                                {"sig8BPS", sig ? "true" : "false"}}));
}

// The id the server's listing gives the file at drive-relative `path`.
std::string item_id_of_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? webdav::webdav_item_id("", path)
                                    : webdav::webdav_item_id(path.substr(0, slash), path.substr(slash + 1));
}

// The drive-relative path of a record's path field ("" when none).
std::string relative_of(const std::optional<std::string>& path) {
  QueueEntry e;
  e.target_path = path;
  return queue_entry_file_name(e);
}

// The renames of the mount the queue has not carried out yet: the inbox's records (not
// merged yet) first, then the pending list's (a record merged between the two reads
// is in the list by then; one read twice does no harm).
std::vector<QueueEntry> waiting_renames(const QueueEnv& env) {
  std::vector<QueueEntry> out;
  const auto keep = [&](QueueEntry e) {
    if (e.type == "modify" && e.previous_path && e.target_path && *e.previous_path != *e.target_path) {
      out.push_back(std::move(e));
    }
  };
  std::error_code ec;
  fs::directory_iterator it(queue_inbox_dir(env.cloud_files_root), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".json" || file.filename().string().starts_with("download-")) continue;
    if (standing_at(file) != Standing::regular) continue;
    auto text = read_file_capped_at(file, kInboxFileMaxBytes);
    if (!text.ok() || !is_valid_utf8(*text)) continue;
    if (auto parsed = queue_entry_parse(*text); parsed.ok()) keep(std::move(parsed).value());
  }
  if (auto pending = queue_read_pending(pending_list_path(env.root)); pending.ok()) {
    for (QueueEntry& e : *pending) keep(std::move(e));
  }
  return out;
}

// Where the server still holds what the mount showed at `path` when the record numbered
// `before` was made: the waiting renames are followed back, each time the latest one
// made before that touched the place; one that led there gives its source, one that
// led away from it ends the walk (what stands there came otherwise). `path` itself when
// none touched it.
std::string server_place_of(const std::vector<QueueEntry>& renames, std::string path, uint64_t before) {
  for (size_t guard = 0; guard <= renames.size(); ++guard) {
    const QueueEntry* latest = nullptr;
    for (const QueueEntry& e : renames) {
      if (entry_order(e) >= before) continue;
      if (relative_of(e.target_path) != path && relative_of(e.previous_path) != path) continue;
      if (!latest || entry_order(e) > entry_order(*latest)) latest = &e;
    }
    if (!latest || relative_of(latest->target_path) != path) break;
    path = relative_of(latest->previous_path);
    before = entry_order(*latest);
  }
  return path;
}

// The item of a download. With the path the provider gave (the placeholder's place in
// the mount): the file at the place the server holds it at, that path or where a rename
// of the mount still waiting in the queue takes it from (the server's ids follow the
// paths, so after a rename the item's old id names its old place, which a listing
// made before may still hold); not known: that place's folder is listed and the store
// asked again. Then, or without a path, the item's own id.
IoResult<FoundItem> download_item(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry) {
  if (entry.target_path && env.credentials) {
    const std::string place = server_place_of(waiting_renames(env), queue_entry_file_name(entry),
                                              entry.sequence.value_or(UINT64_MAX));
    QueueEntry by_path = entry;
    by_path.item_id = item_id_of_path(place);
    auto at_place = queue_listing_lookup(env.root, by_path);
    if (at_place.ok()) return at_place;
    if (webdav::webdav_sync_path_with_password(*env.credentials, env.root, *access.drive,
                                               queue_remote_parent_path(place))
            .ok()) {
      at_place = queue_listing_lookup(env.root, by_path);
      if (at_place.ok()) return at_place;
    }
  }
  return queue_listing_lookup(env.root, entry);
}

// The name the content is cached under: the one the provider waits for (the last part
// of the path it gave), else the server's.
std::string cache_name_of(const QueueEntry& entry, const FoundItem& item) {
  if (entry.target_path) {
    const std::string& path = *entry.target_path;
    const std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (is_cloud_files_path_component(last)) return last;
  }
  return item.record.name;
}

QueueOutcome download_work(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry) {
  auto found = download_item(env, access, entry);
  if (!found.ok()) return std::move(found).take_failure();
  const FoundItem& item = *found;
  const std::string name = cache_name_of(entry, item);
  queue_trace(env.root, line_of("download_path", {{"domainId", entry.domain_id},
                                                   {"itemId", entry.item_id},
                                                   {"filePath", item.path}}));
  auto cache = queue_cache_path(env.cloud_files_root, entry.domain_id, entry.item_id, name);
  if (!cache.ok()) return std::move(cache).take_failure();
  const fs::path cache_file = *cache;
  const fs::path partial = queue_partial_path(cache_file, name);
  const std::optional<std::string> parent(item.record.parent_id);

  if (item.record.size && *item.record.size > static_cast<int64_t>(kDownloadMaxBytes)) {
    if (standing_at(partial) != Standing::nothing) clear_path(partial);
    webdav::partial_download_origin_remove(partial);
    if (standing_at(cache_file) != Standing::nothing) clear_path(cache_file);
    (void)::unlink(queue_cache_record_path(cache_file, name).c_str());
    queue_trace(env.root, line_of("download_rejected_oversize", {{"domainId", entry.domain_id},
                                                                 {"itemId", entry.item_id},
                                                                 {"reportedBytes", std::to_string(*item.record.size)},
                                                                 {"limitBytes", std::to_string(kDownloadMaxBytes)}}));
    return failure(queue_error(IoErrorKind::other, "file_too_large"));
  }

  uint64_t cached_size = 0;
  bool stale = false;  // a cache file of other content than the server's now: only the server is asked
  switch (standing_at(cache_file, &cached_size)) {
    case Standing::regular: {
      auto record = queue_cache_record_read(cache_file, name);
      if (record && cloud_cache_bytes_trusted(*record) && record->etag == item.record.etag &&
          record->size == cached_size &&
          (!item.record.size || *item.record.size == static_cast<int64_t>(cached_size))) {
        return parent;
      }
      stale = true;  // fetched again, renamed over it
      break;
    }
    case Standing::folder:
    case Standing::other: clear_path(cache_file); break;
    case Standing::nothing: break;
  }

  if (IoStatus made = make_cache_folder(env.cloud_files_root, cache_file.parent_path()); !made.ok()) {
    return std::move(made).take_failure();
  }

  // The local history is the server's content only when the store's ETag is the one a
  // write-back of those bytes was answered with (uploaded_content.h); otherwise it may
  // be older than the server's (another client's change since) or never sent at all.
  const std::optional<UploadedContent> uploaded =
      stale || !item.record.etag ? std::nullopt
                                 : uploaded_content_read(env.cloud_files_root, entry.domain_id, entry.item_id);
  const bool history_is_current = uploaded && uploaded->etag == *item.record.etag &&
                                  (!item.record.size || *item.record.size == static_cast<int64_t>(uploaded->size));
  for (const std::string& candidate :
       history_is_current ? queue_cache_candidates(name, item.path) : std::vector<std::string>{}) {
    auto filled = fill_from_local_history(env, entry, candidate, cache_file, name, *uploaded, item.record.etag);
    if (!filled.ok()) {
      queue_trace(env.root, line_of("fp_cache_local_delta_miss", {{"domainId", entry.domain_id},
                                                                  {"itemId", entry.item_id},
                                                                  {"fileName", candidate},
                                                                  {"err", filled.error().message}}));
      continue;
    }
    if (*filled == Filled::no) continue;
    uint64_t bytes = 0;
    (void)standing_at(cache_file, &bytes);
    queue_trace(env.root, line_of("fp_cache_local_delta", {{"domainId", entry.domain_id},
                                                           {"itemId", entry.item_id},
                                                           {"fileName", candidate},
                                                           {"bytes", std::to_string(bytes)}}));
    return parent;
  }

  probe_header(env, access, entry, item);

  uint64_t partial_size = 0;
  const Standing partial_standing = standing_at(partial, &partial_size);
  if (partial_standing == Standing::folder || partial_standing == Standing::other) {
    clear_path(partial);
    partial_size = 0;
  }
  if (partial_size > kDownloadMaxBytes) {
    clear_path(partial);
    webdav::partial_download_origin_remove(partial);
    queue_trace(env.root, line_of("download_rejected_partial_oversize",
                                  {{"domainId", entry.domain_id},
                                   {"itemId", entry.item_id},
                                   {"partialBytes", std::to_string(partial_size)},
                                   {"limitBytes", std::to_string(kDownloadMaxBytes)}}));
    return failure(queue_error(IoErrorKind::other, "file_too_large"));
  }

  // The record of the file being replaced goes first: a reader never takes the old
  // file's ETag for the new file's, or the new one for the old. It is replaced by one
  // that serves nothing ("fetching", naming the running boot), the replacing made
  // durable while the body arrives: whatever a crash leaves at the cache path from
  // here on is never served.
  const fs::path record_file = queue_cache_record_path(cache_file, name);
  std::future<IoStatus> noting;
  if (const std::string& boot = current_boot_id(); !boot.empty()) {
    noting = std::async(std::launch::async, [&record_file, boot] {
      return cloud_cache_fetching_record_write(record_file, boot);
    });
  } else {
    (void)::unlink(record_file.c_str());
  }
  const Drive& d = *access.drive;
  auto fetch = [&](uint64_t offset) {
    return webdav::webdav_download_to_partial(d.server_url.value_or(""), access.mount_point, item.path,
                                              d.username.value_or(""), access.password, partial, offset,
                                              kDownloadMaxBytes);
  };
  auto fetched = fetch(partial_size);
  if (!fetched.ok()) {
    const std::string& text = fetched.error().message;
    if (text == "range_not_satisfiable") {
      clear_path(partial);
      webdav::partial_download_origin_remove(partial);
      fetched = fetch(0);
    } else if (text.starts_with("download_truncated")) {
      fetched = fetch(0);
    }
  }
  const bool noted = noting.valid() && noting.get().ok();
  if (!fetched.ok()) return std::move(fetched).take_failure();
  const std::optional<std::string> etag = fetched->etag ? fetched->etag : item.record.etag;
  if (IoStatus placed =
          place_fetched_file(partial, cache_file, name, CacheRecord{etag, fetched->size, std::nullopt}, noted,
                             env.cache_syncs.get());
      !placed.ok()) {
    return std::move(placed).take_failure();
  }
  if (fetched->etag && fetched->etag != item.record.etag) {
    // The store learns the ETag the bytes came with, so the cache is served next time.
    (void)webdav::items_store_modify(env.root, entry.domain_id, [&](webdav::ItemMap& map) -> IoResult<bool> {
      auto it = map.find(entry.item_id);
      if (it == map.end()) return false;
      it->second.etag = fetched->etag;
      return true;
    });
  }
  return parent;
}

}  // namespace

IoResult<fs::path> queue_cache_path(const fs::path& cloud_files_root, std::string_view domain_id,
                                    std::string_view item_id, std::string_view name) {
  if (!is_cloud_files_path_component(domain_id) || !is_cloud_files_path_component(item_id) ||
      !is_cloud_files_path_component(name)) {
    return failure(queue_error(IoErrorKind::invalid_input, "invalid_path"));
  }
  return cloud_files_root / "Cache" / fs::path(std::string(domain_id)) / fs::path(std::string(item_id)) /
         fs::path(std::string(name));
}

fs::path queue_partial_path(const fs::path& cache_file, std::string_view name) {
  return cache_file.parent_path() / ("." + std::string(name) + ".partial");
}

fs::path queue_cache_record_path(const fs::path& cache_file, std::string_view name) {
  return cache_file.parent_path() / ("." + std::string(name) + ".meta");
}

std::optional<CacheRecord> queue_cache_record_read(const fs::path& cache_file, std::string_view name) {
  return cloud_cache_record_read(queue_cache_record_path(cache_file, name));
}

IoStatus queue_cache_record_write(const fs::path& cache_file, std::string_view name, const CacheRecord& record) {
  return cloud_cache_record_write(queue_cache_record_path(cache_file, name), record);
}

std::vector<std::string> queue_cache_candidates(std::string_view name, std::string_view path) {
  std::vector<std::string> out;
  const std::string first(trim_unicode_whitespace(name));
  if (!first.empty()) out.push_back(first);
  std::string_view rel = trim_unicode_whitespace(path);
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (!rel.empty() && rel != first) out.emplace_back(rel);
  return out;
}

QueueOutcome queue_process_download(const QueueEnv& env, const std::vector<Drive>& drives,
                                    const DriveAccess& access, const QueueEntry& entry) {
  QueueOutcome outcome = download_work(env, access, entry);
  if (!outcome.ok() && queue_error_is_not_found(outcome.error())) {
    const Drive* drive = nullptr;
    for (const Drive& d : drives) {
      if (d.id == entry.domain_id) {
        drive = &d;
        break;
      }
    }
    if (!drive) return failure(queue_error(IoErrorKind::not_found, "drive_not_found"));
    refresh_in_background(env, *drive);
  }
  return outcome;
}

QueueOutcome queue_process_warmup(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry) {
  const Drive& drive = *access.drive;
  auto ok_line = [&] {
    queue_trace(env.root, line_of("warmup_ok", {{"domainId", entry.domain_id}, {"itemId", entry.item_id}}));
    return QueueOutcome(std::optional<std::string>(entry.item_id));
  };
  if (!env.credentials) return failure(queue_error(IoErrorKind::permission_denied, "keychain_error"));
  IoStatus resolved = webdav::webdav_resolve_item_with_password_for(*env.credentials, env.root, drive, entry.item_id,
                                                                    webdav::ListingHint{[] {}});
  if (resolved.ok()) return ok_line();
  if (queue_error_is_not_found(resolved.error())) {
    IoStatus deep = webdav::webdav_bootstrap_items(*env.credentials, env.root, drive, kWarmupBootstrapDepth);
    if (!deep.ok()) return std::move(deep).take_failure();
    IoStatus again = webdav::webdav_resolve_item_with_password(*env.credentials, env.root, drive, entry.item_id);
    if (!again.ok()) return std::move(again).take_failure();
    return ok_line();
  }
  queue_say(env.root, "[queue] warmup_failed containerId=" + entry.item_id + " domainId=" + entry.domain_id +
                          " err=" + resolved.error().message);
  return std::optional<std::string>();
}

}  // namespace kelvo::cloud_files
