// Small pictures of versions kept by what they show: a version's row picture is drawn
// once and read from here after, however often the page asks for it. A kept picture is
// named by the version's content (its SHA-256), the kind of file (its extension), the
// side asked and the file's frame, so two versions of one content share it and a
// picture never stands for another content. Each carries its own SHA-256, checked when
// it is read: a damaged one is removed and drawn again. They live in the previews
// cache folder (preview_cache_dir), which the cache commands measure and empty; they
// are written without a sync (a torn one fails its check and is drawn again).
//
// They are bounded by bytes: the kept folder holds one folder per first two hex digits
// of the content hash, and each of those at most its share (1/256) of the bound;
// content hashes spread evenly over them, so the whole stays near the bound. A picture
// kept or read is marked used (its modification time set to now), and keeping one
// into a folder past its share lets go of that folder's least recently used pictures
// until it is within it. The cost of a keep is that of one folder, bounded by the
// bound, never by how many pictures were ever kept or asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "previews/version_preview.h"

namespace kelvo::previews {

// Pictures up to this side are kept (the row pictures); larger ones are the stored
// thumbnails' business.
inline constexpr uint32_t kKeptPictureMaxSidePx = 256;

// The bytes all kept pictures may take: with row pictures of about 1.5 kB, some forty
// thousand.
inline constexpr uint64_t kKeptPicturesMaxBytes = 64ull * 1024 * 1024;

// The folders the kept pictures are spread over (by the first two hex digits of their
// content hash); each holds at most 1/kKeptPictureFolders of the bound.
inline constexpr uint64_t kKeptPictureFolders = 256;

// What a kept picture shows.
struct KeptPictureKey {
  std::string content_sha256;  // 64 lower-case hex digits
  std::string kind;            // the file name's extension in lower case, "bin" without one
  uint32_t max_px = 0;
  uint32_t frame_width = 0;    // 0 × 0: the file has no frame
  uint32_t frame_height = 0;
};

// The key of `target`'s picture at `max_px` on `frame`; none when the version has no
// content hash to name it by (a version whose hash is lost is never kept) or `max_px`
// is above kKeptPictureMaxSidePx.
std::optional<KeptPictureKey> kept_picture_key(const VersionPreviewTarget& target, const PreviewFrame& frame,
                                               uint32_t max_px);

// "<preview_cache_dir>/kept/<first two hex digits>/<hash>-<px>-<w>x<h>-<kind>.kpic".
std::filesystem::path kept_picture_path(const std::filesystem::path& data_root, const KeptPictureKey& key);

// The kept picture when there is one and its bytes are those its SHA-256 names (it is
// then marked used); a damaged one is removed (and said on standard error) and none
// answered.
std::optional<std::string> read_kept_picture(const std::filesystem::path& data_root, const KeptPictureKey& key);

// Whether the bytes of the open regular file `fd`, read from its start, are the content
// `content_sha256` names (false when it cannot be read).
bool open_file_has_content(int fd, std::string_view content_sha256);

// Whether the held file of the live picture `live` has now the stamp (device, inode,
// size, modification and change times) it had before the picture was drawn: called
// after open_file_has_content, a picture that passes both was drawn from those bytes,
// not from a file being rewritten in place. False without a held file or stamp.
bool live_picture_file_unchanged(const MaterializedPreview& live);

// Keeps `png` as the picture of `key` (its SHA-256 first, then the picture), replacing
// any kept before, then lets go of the least recently used pictures of its folder
// while that folder holds more than its share of `max_bytes` (never the one just
// kept). A picture larger than that share is not kept. A failure is dropped: the
// picture is drawn again next time.
void keep_picture(const std::filesystem::path& data_root, const KeptPictureKey& key, std::string_view png,
                  uint64_t max_bytes = kKeptPicturesMaxBytes);

}  // namespace kelvo::previews
