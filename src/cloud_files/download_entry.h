// Downloads into the content cache and warm-ups of a folder's listing.
//
// The cache file of an item is Cache/<domainId>/<itemId>/<name> under the Cloud Files
// data root, each of the three one path component by the one component rule
// ("invalid_path" otherwise, before any file is touched). Beside it:
//  - the partial file ".<name>.partial", the only file a download writes to; it is
//    renamed over the cache file only once the client has the whole length, and a
//    later try resumes it, but only from the file it came from: the client keeps the
//    strong ETag of the answer that started it in ".<name>.partial.origin"
//    (webdav/partial_download_origin.h) and resumes with If-Range, starting over from
//    0 when the server's file changed or no such ETag is known;
//  - the cache record ".<name>.meta" (0600, written atomically, at most 4 KiB,
//    os/folders/cloud_cache_record.h): the ETag and size the cache file was fetched
//    with. A cache file is served only while its record names the item store's ETag,
//    the file still has the recorded size and its bytes are trusted (on the disk, or
//    written in the boot still running); otherwise it is fetched again (into the
//    partial file, renamed over it), so stale or cut content is never served as
//    current. The provider reads the ETag from here and sends it back with a
//    write-back as its expected ETag.
// A fetched file takes its name before its bytes are synced, so that an open waiting
// for it does not wait for the disk: while the body arrives, a record that serves
// nothing ("fetching", with the running boot) replaces the old one (the replacing
// synced: cloud_cache_fetching_record_write), and a fetch that fails leaves it, so an
// old file there (even an empty one of an item with no known ETag) is fetched again,
// never taken for the content; then
// the partial file is renamed into place, its record written with the boot (not
// synced: a crash leaves the first one, or this one cut short, and a cut record serves
// nothing either), and only then are the file and its folder synced and the record
// written again without the boot: a moment later on the thread of the env's
// CacheSyncs when it has one (cache_syncs.h), else at once. Without a boot id the
// bytes are synced first.
// Whatever stands at the cache path is judged with lstat: a folder or link is removed,
// never followed.
// With no cache file the newest local version fills the cache in place of the server,
// but only when it is known to be the server's current content: the store's ETag is
// the one a write-back of exactly that version's bytes was answered with
// (uploaded_content.h). Otherwise the server is asked. The version, checked against
// its content hash as it is rebuilt, is placed as a fetched file is (record first,
// sync after the rename).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud_files/entry_dispatch.h"
#include "os/folders/cloud_cache_record.h"

namespace kelvo::cloud_files {

inline constexpr uint64_t kDownloadMaxBytes = 8589934592;  // 8 GiB: larger items are refused
inline constexpr uint64_t kHeaderProbeMinBytes = 52428800;  // 50 MiB
inline constexpr uint64_t kHeaderProbeBytes = 65536;        // bytes 0..65535
inline constexpr uint32_t kWarmupBootstrapDepth = 64;

// Cache/<domainId>/<itemId>/<name> under `cloud_files_root`; "invalid_path" when one
// of the three breaks the component rule.
IoResult<std::filesystem::path> queue_cache_path(const std::filesystem::path& cloud_files_root,
                                                 std::string_view domain_id, std::string_view item_id,
                                                 std::string_view name);

// ".<name>.partial" beside the cache file.
std::filesystem::path queue_partial_path(const std::filesystem::path& cache_file, std::string_view name);

// ".<name>.meta" beside the cache file.
std::filesystem::path queue_cache_record_path(const std::filesystem::path& cache_file, std::string_view name);

using CacheRecord = CloudCacheRecord;

// The cache record beside `cache_file`, or none when it is missing, not a regular
// file, larger than 4 KiB or not a record.
std::optional<CacheRecord> queue_cache_record_read(const std::filesystem::path& cache_file, std::string_view name);

// Writes the cache record (0600, atomically).
IoStatus queue_cache_record_write(const std::filesystem::path& cache_file, std::string_view name,
                                  const CacheRecord& record);

// The names the local history may hold the item under: its trimmed name, then its
// relative path without leading "/" when that differs.
std::vector<std::string> queue_cache_candidates(std::string_view name, std::string_view path);

// The work of a "download" entry: success with the item's parentId.
QueueOutcome queue_process_download(const QueueEnv& env, const std::vector<Drive>& drives,
                                    const DriveAccess& access, const QueueEntry& entry);

// The work of a "warmup" entry: success with the itemId, or without detail when a
// failure other than not-found was absorbed.
QueueOutcome queue_process_warmup(const QueueEnv& env, const DriveAccess& access, const QueueEntry& entry);

}  // namespace kelvo::cloud_files
