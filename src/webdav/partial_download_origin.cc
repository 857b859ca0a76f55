/*
 * Keeps a small JSON record beside a partial download, holding an entity tag and a count of synced
 * bytes. Writing and reading both insist on a strong tag, so a record that cannot be read, does
 * not parse or fails that check counts as no record. The record and the file's size together then
 * tell how many bytes to count on.
 */
#include "webdav/partial_download_origin.h"

#include <unistd.h>

#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "os/folders/cloud_cache_record.h"

namespace kelvo::kit {
// Must come before the functions below that use it. The key strings are the stored format, so
// changing one breaks the match with records already on disk.
template <>
struct RecordSpec<webdav::PartialDownloadOrigin> {
  using R = webdav::PartialDownloadOrigin;
  static constexpr std::string_view name = "PartialDownloadOrigin";
  static constexpr auto fields = std::tuple{
      field("etag", &R::etag).required(),
      field("total", &R::total).when_present(),
      field("syncedBytes", &R::synced_bytes).required(),
      field("writtenInBoot", &R::written_in_boot).when_present(),
  };
};
}  // namespace kelvo::kit

namespace kelvo::webdav {

std::filesystem::path partial_download_origin_path(const std::filesystem::path& partial) {
  std::filesystem::path origin = partial;
  origin += ".origin";
  return origin;
}

bool is_strong_etag(std::string_view etag) {
  if (etag.empty() || etag.size() > kPartialOriginMaxEtagBytes) return false;
  // "W/" marks a weak tag, which does not promise identical bytes.
  if (etag.size() >= 2 && (etag[0] == 'W' || etag[0] == 'w') && etag[1] == '/') return false;
  for (const char c : etag) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::optional<PartialDownloadOrigin> partial_download_origin_read(const std::filesystem::path& partial) {
  auto bytes = read_file_capped_at(partial_download_origin_path(partial), kPartialOriginMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  auto read = kit::read_json_text<PartialDownloadOrigin>(*bytes);
  if (!read.ok() || !is_strong_etag(read->etag)) return std::nullopt;
  return std::move(read).value();
}

IoStatus partial_download_origin_write(const std::filesystem::path& partial, const PartialDownloadOrigin& origin,
                                       Durability durability) {
  if (!is_strong_etag(origin.etag)) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_etag"));
  return write_file_atomic_at(partial_download_origin_path(partial), kit::to_json_compact(origin), durability, 0600);
}

void partial_download_origin_remove(const std::filesystem::path& partial, bool durably) {
  const std::filesystem::path origin = partial_download_origin_path(partial);
  // The folder is synced only after a successful unlink, so that the removal itself reaches the
  // disk; failures are not reported.
  if (::unlink(origin.c_str()) == 0 && durably) (void)sync_folder_of(origin);
}

uint64_t partial_download_trusted_bytes(const PartialDownloadOrigin& origin, uint64_t size) {
  const std::string& boot = current_boot_id();
  // Within one boot, unsynced writes are still visible, so the full size counts; after a reboot
  // only synced bytes do. For another boot with 600 synced, a size of 1000 gives 600 and a size of
  // 400 gives 400. An empty boot id proves nothing and takes the lower figure.
  if (!boot.empty() && origin.written_in_boot == boot) return size;
  return std::min(size, origin.synced_bytes);
}

}  // namespace kelvo::webdav
