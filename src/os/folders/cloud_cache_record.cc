/*
 * Turns cache records into compact JSON and back, keeps them in files of bounded size, and decides
 * from a record whether its cache file may be served. Writing makes the text first and then
 * replaces the file atomically; reading goes the other way and tells an absent record from a
 * damaged one. Bytes marked as unsynced are judged by comparing the record's boot with the running
 * one.
 */
#include "os/folders/cloud_cache_record.h"

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"

namespace kelvo::kit {
template <>
struct RecordSpec<CloudCacheRecord> {
  using R = CloudCacheRecord;
  static constexpr std::string_view name = "CloudCacheRecord";
  static constexpr auto fields = std::tuple{
      field("etag", &R::etag).required(),
      field("size", &R::size).required(),
      field("unsyncedBoot", &R::unsynced_boot).when_present(),
      field("fetching", &R::fetching).when_present(),
  };
};
}  // namespace kelvo::kit

namespace kelvo {

const std::string& current_boot_id() {
  // Initialised once per process, failure included: if the first read fails, the id stays empty
  // until the process ends.
  static const std::string id = [] {
    auto text = read_file_capped_at("/proc/sys/kernel/random/boot_id", 256);
    if (!text.ok()) return std::string();
    // The kernel ends the id with a newline, which would otherwise become part of it: "ab\n" gives
    // "ab".
    std::string_view v = *text;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return std::string(v);
  }();
  return id;
}

std::string cloud_cache_record_text(const CloudCacheRecord& record) { return kit::to_json_compact(record); }

std::optional<CloudCacheRecord> cloud_cache_record_parse(std::string_view text) {
  auto read = kit::read_json_text<CloudCacheRecord>(text);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

std::optional<CloudCacheRecord> cloud_cache_record_read(const std::filesystem::path& record_file, bool* damaged) {
  if (damaged) *damaged = false;
  auto bytes = read_file_capped_at(record_file, kCloudCacheRecordMaxBytes);
  if (!bytes.ok()) {
    // Only a missing file counts as plain absence; a file that is too large or cannot be read is
    // reported as damaged.
    if (damaged) *damaged = bytes.error().kind != IoErrorKind::not_found;
    return std::nullopt;
  }
  auto record = cloud_cache_record_parse(*bytes);
  if (!record && damaged) *damaged = true;
  return record;
}

IoStatus cloud_cache_record_write(const std::filesystem::path& record_file, const CloudCacheRecord& record,
                                  Durability durability) {
  const std::string text = cloud_cache_record_text(record);
  // The reader has the same limit, so a longer record would replace a good one and then never be
  // read back.
  if (text.size() > kCloudCacheRecordMaxBytes) {
    return failure(IoError::with_message(IoErrorKind::invalid_data, "file_too_large"));
  }
  return write_file_atomic_at(record_file, text, durability, 0600);
}

CloudCacheRecord cloud_cache_fetching_record(const std::string& boot) {
  CloudCacheRecord record;
  record.unsynced_boot = boot;
  record.fetching = true;
  return record;
}

IoStatus cloud_cache_fetching_record_write(const std::filesystem::path& record_file, const std::string& boot) {
  IoStatus written = cloud_cache_record_write(record_file, cloud_cache_fetching_record(boot), Durability::by_group_sync);
  if (!written.ok()) return written;
  // Has to follow the replacement, since it is this sync that puts the new name on the disk.
  return sync_folder_of(record_file);
}

bool cloud_cache_bytes_trusted(const CloudCacheRecord& record) {
  // Comes before the boot test, which a record of a fetch running in this boot would pass.
  if (record.fetching.value_or(false)) return false;
  if (!record.unsynced_boot) return true;
  const std::string& boot = current_boot_id();
  // The emptiness test keeps a record with an empty boot from matching an id that could not be
  // read.
  return !boot.empty() && *record.unsynced_boot == boot;
}

}  // namespace kelvo
