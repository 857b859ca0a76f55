// The record beside a file of the Cloud Files content cache, ".<name>.meta" next to
// Cache/<domainId>/<itemId>/<name>: written by kelvon's queue, which fetches the file,
// and read by the queue and by the placeholder drive's provider, which serves it.
//
// It names the ETag and size the file was fetched with, and, while the file's bytes
// may not be on the disk yet, the boot they were written in ("unsyncedBoot", the
// kernel's boot id). While a fetch runs, the record is one that serves nothing
// ("fetching", with the boot): whatever stands at the cache path then, an old file or
// none, is not the item's content, even where it is empty and no ETag is known. The
// queue writes the record of the fetched file before the file takes its name, renames the file into place without waiting for its sync, then syncs the file
// and its folder and writes the record again without the boot. A crash can only come
// with a new boot, so bytes recorded unsynced in the boot still running are whole
// (the page cache holds them), while bytes recorded unsynced in any other boot may be
// cut short or zeros: such a file is treated as absent and fetched again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/io_error.h"

namespace kelvo {

inline constexpr uint64_t kCloudCacheRecordMaxBytes = 4096;

struct CloudCacheRecord {
  std::optional<std::string> etag;
  uint64_t size = 0;
  std::optional<std::string> unsynced_boot;  // none: the file's bytes are on the disk
  std::optional<bool> fetching;               // true: written while a fetch runs, serves nothing
};

// The record that stands while a fetch made in the boot `boot` runs: it serves nothing.
CloudCacheRecord cloud_cache_fetching_record(const std::string& boot);

// Puts that record over `record_file` (0600) with one sync, of the folder: what must
// reach the disk before the fetched file takes its name is that the old record is
// gone. The new one's bytes need no sync of their own: a crash that cuts them leaves
// a damaged record, which serves nothing either.
IoStatus cloud_cache_fetching_record_write(const std::filesystem::path& record_file, const std::string& boot);

// The kernel's id of the running boot (/proc/sys/kernel/random/boot_id), read once;
// empty when it cannot be read (then no unsynced bytes are ever trusted).
const std::string& current_boot_id();

// The record's text (compact JSON: "etag" (null when none), "size", "unsyncedBoot"
// and "fetching" when there are).
std::string cloud_cache_record_text(const CloudCacheRecord& record);

// The record in `text`, or none when it is not one.
std::optional<CloudCacheRecord> cloud_cache_record_parse(std::string_view text);

// The record in the file `record_file`, or none when it is missing, not a regular
// file, larger than 4 KiB or not a record; `damaged` (when given) tells whether
// something other than a record stands there (a record cut by a crash: its cache file
// is never served).
std::optional<CloudCacheRecord> cloud_cache_record_read(const std::filesystem::path& record_file,
                                                        bool* damaged = nullptr);

// Writes `record` to `record_file` atomically (0600), synced unless `durability` leaves
// that to a later write.
IoStatus cloud_cache_record_write(const std::filesystem::path& record_file, const CloudCacheRecord& record,
                                  Durability durability = Durability::now);

// Whether the cache file `record` describes may be served: not while a fetch runs,
// and its bytes are on the disk or were written in the boot still running.
bool cloud_cache_bytes_trusted(const CloudCacheRecord& record);

}  // namespace kelvo
