/*
 * Keeps drawn preview pictures on disk, named by the SHA-256 of the content they show and by the
 * size, frame and kind they were drawn for. A caller makes a key, tries to read the picture under
 * it, and after drawing one hands it over to be kept. Reads check the stored hash and refresh the
 * file's modification time, which serves as its last use. Each write then trims its own folder,
 * oldest use first, to that folder's share of the byte limit. Two further checks tell whether an
 * open file still has the expected content or stamp.
 */
#include "previews/kept_pictures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "previews/preview_render_cache.h"
#include "previews/version_thumb_drawing.h"

namespace kelvo::previews {

namespace {

namespace fs = std::filesystem;

// A kept file: the picture's SHA-256 in hex, a line end, then the picture.
constexpr size_t kHashLength = 64;
constexpr uint64_t kKeptFileMaxBytes = 4ull * 1024 * 1024;
constexpr size_t kKindMaxLength = 10;

// The extension in lower case when it is a short run of ASCII letters and digits.
std::string kind_of(std::string_view file_name) {
  std::string ext = file_extension_as_written(file_name);
  // The result becomes part of a file name, so anything but a few ASCII letters and digits falls
  // back to "bin": "JPEG" gives "jpeg", "a-b" gives "bin".
  if (ext.size() > kKindMaxLength) return "bin";
  for (char& c : ext) {
    const auto u = static_cast<unsigned char>(c);
    // isalnum follows the locale and may accept bytes from 0x80 up, hence the second test.
    if (!std::isalnum(u) || u >= 0x80) return "bin";
    c = static_cast<char>(std::tolower(u));
  }
  return ext.empty() ? "bin" : ext;
}

// Marks the kept file at `path` used now. The time is taken from the fine clock, not
// left to the file system's, which may be too coarse to order two uses.
void mark_used(const fs::path& path) {
  timespec times[2]{};
  // Leaves the access time alone; only the modification time carries the order of use that
  // let_go_past_share sorts by.
  times[0].tv_nsec = UTIME_OMIT;
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Lets go of the least recently used files of `folder` (every regular file, a
// temporary one left by a torn write too), never `kept`, while they take more than
// `share` bytes.
void let_go_past_share(const fs::path& folder, const std::string& kept, uint64_t share) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  struct Entry {
    int64_t used_ns;
    std::string name;
    uint64_t bytes;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto bytes = static_cast<uint64_t>(st.st_size);
    total += bytes;
    // The kept file counts towards the total but never becomes a candidate, so it stays even when
    // it alone passes the share.
    if (name != kept) entries.push_back({int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                                         std::string(name), bytes});
  }
  if (total > share) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.used_ns != b.used_ns ? a.used_ns < b.used_ns : a.name < b.name;
    });
    for (const Entry& e : entries) {
      if (total <= share) break;
      // A file someone else has already removed no longer takes space, so its bytes come off too.
      // Any other failure leaves them counted and the loop moves on to the next oldest. With a
      // share of 10, a kept file of 4 and others of 5 (older) and 3, removing the 5 brings 12 down
      // to 7 and ends it.
      if (::unlinkat(::dirfd(dir), e.name.c_str(), 0) == 0 || errno == ENOENT) total -= e.bytes;
    }
  }
  ::closedir(dir);
}

}  // namespace

std::optional<KeptPictureKey> kept_picture_key(const VersionPreviewTarget& target, const PreviewFrame& frame,
                                               uint32_t max_px) {
  if (max_px == 0 || max_px > kKeptPictureMaxSidePx) return std::nullopt;
  auto hash = history::expected_content_sha256(
      {target.source.snapshot_rel, target.source.storage_pool_id, target.source.content_hash});
  if (!hash) return std::nullopt;
  // A frame counts only when both sides are known and nonzero. A width of 800 without a height is
  // keyed as 0x0, the same as no frame.
  const bool framed = frame.width.value_or(0) != 0 && frame.height.value_or(0) != 0;
  return KeptPictureKey{std::move(*hash), kind_of(target.file_name), max_px, framed ? *frame.width : 0,
                        framed ? *frame.height : 0};
}

fs::path kept_picture_path(const fs::path& data_root, const KeptPictureKey& key) {
  const std::string name = key.content_sha256 + "-" + std::to_string(key.max_px) + "-" +
                           std::to_string(key.frame_width) + "x" + std::to_string(key.frame_height) + "-" + key.kind +
                           ".kpic";
  // The first two hex digits choose the folder, so a hash starting "ab" lands in kept/ab and
  // trimming has to list only that folder.
  return preview_cache_dir(data_root) / "kept" / key.content_sha256.substr(0, 2) / name;
}

std::optional<std::string> read_kept_picture(const fs::path& data_root, const KeptPictureKey& key) {
  const fs::path path = kept_picture_path(data_root, key);
  auto bytes = read_file_capped_at(path, kKeptFileMaxBytes);
  if (!bytes.ok()) return std::nullopt;  // none kept yet (or unreadable: drawn again)
  const std::string_view all(*bytes);
  // Demands at least one byte after the hash and line end; a shorter file goes on to the removal
  // below.
  if (all.size() > kHashLength + 1 && all[kHashLength] == '\n') {
    const std::string_view png = all.substr(kHashLength + 1);
    if (sha256_hex(png) == all.substr(0, kHashLength)) {
      mark_used(path);
      return std::string(png);
    }
  }
  std::cerr << "kept pictures: " << path.filename().string()
            << " is not the picture its hash names; it is drawn again" << std::endl;
  std::error_code ignored;
  // Removed so that the damaged file is not read and reported again; a failed removal is harmless
  // to this call, which returns none either way.
  fs::remove(path, ignored);
  return std::nullopt;
}

bool open_file_has_content(int fd, std::string_view content_sha256) {
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  off_t at = 0;
  for (;;) {
    // pread with its own offset starts at byte 0 wherever the descriptor stands and leaves that
    // position unmoved for its other users.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    at += n;
  }
  return hash.final_hex() == content_sha256;
}

bool live_picture_file_unchanged(const MaterializedPreview& live) {
  // Without a held file or a first stamp there is nothing to compare, so the answer is "changed",
  // as it is when the second stamp cannot be taken.
  if (!live.held_file || !live.held_stamp) return false;
  const auto after = thumb_source_stamp(live.held_file->file.get());
  return after && same_thumb_source_stamp(*live.held_stamp, *after);
}

void keep_picture(const fs::path& data_root, const KeptPictureKey& key, std::string_view png, uint64_t max_bytes) {
  const uint64_t share = max_bytes / kKeptPictureFolders;
  // The 65 extra bytes are the hash and line end. A file over the read cap could not be read back,
  // and one over the share would keep the folder above it even with every other file gone.
  if (png.empty() || png.size() + kHashLength + 1 > std::min(kKeptFileMaxBytes, share)) return;
  std::string bytes = sha256_hex(png);
  bytes.push_back('\n');
  bytes.append(png);
  const fs::path path = kept_picture_path(data_root, key);
  // A failed write is dropped quietly, as the picture can be drawn again. Trimming comes after the
  // write so that the new file's bytes are counted.
  if (!write_file_atomic_at(path, bytes, Durability::by_group_sync).ok()) return;
  mark_used(path);
  let_go_past_share(path.parent_path(), path.filename().string(), share);
}

}  // namespace kelvo::previews
