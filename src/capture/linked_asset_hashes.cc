/*
 * Collects the asset paths a document names and the font files it uses, and gives each the SHA-256
 * of its file where that can be read in time. capture_linked_assets sets one deadline and spends
 * it first on the named paths, then on the fonts, so slow assets leave the fonts less time. Both
 * routes end in hash_open_file, which judges and reads an already open descriptor. A file that
 * cannot be hashed costs its entry only the hash.
 */
#include "capture/linked_asset_hashes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "analysis/linked_assets.h"
#include "base/beneath_open.h"
#include "base/relative_path.h"
#include "base/unique_fd.h"
#include "capture/installed_font_assets.h"
#include "drives/drive_registry.h"
#include "base/sha256.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using Deadline = LinkedAssetDeadline;

constexpr size_t kHashPieceBytes = 65'536;

// absent and unread stay apart because only absent lets resolve_linked_asset_hashes go on to look
// in the drive folder.
enum class AssetFile { hashed, absent, unread };

// The SHA-256 of the regular file open as `fd`, read in 64 KiB pieces: absent for a
// folder, unread when it is no regular file, too large, fails to read or the deadline
// passes (no partial hash is ever kept).
AssetFile hash_open_file(const UniqueFd& fd, const Clock& clock, Deadline deadline, std::string& out) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AssetFile::unread;
  if (S_ISDIR(st.st_mode)) return AssetFile::absent;
  // The cap is inclusive: a file of 268,435,456 bytes is hashed, one byte more leaves it unread.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kLinkedAssetHashMaxBytes) return AssetFile::unread;
  auto piece = std::make_unique_for_overwrite<char[]>(kHashPieceBytes);
  Sha256 hasher;
  while (true) {
    // Checked before each read, the one that finds the end included, so a file whose last bytes
    // are in can still end as unread.
    if (clock.steady_now() >= deadline) return AssetFile::unread;
    const ssize_t n = ::read(fd.get(), piece.get(), kHashPieceBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AssetFile::unread;
    if (n == 0) break;
    hasher.update(std::string_view(piece.get(), static_cast<size_t>(n)));
  }
  out = hasher.final_hex();
  return AssetFile::hashed;
}

// Other errors, such as EACCES, do not show that nothing is there, so they count as unread.
bool names_nothing(int err) { return err == ENOENT || err == ENOTDIR || err == EISDIR; }

// The same for the file at `path`: absent when there is no file (or a folder) there.
AssetFile hash_asset_file(const fs::path& path, const Clock& clock, Deadline deadline, std::string& out) {
  // Unlike hash_asset_beneath, this open follows links. O_NOCTTY keeps a terminal device from
  // becoming the process's controlling terminal.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return names_nothing(errno) ? AssetFile::absent : AssetFile::unread;
  return hash_open_file(UniqueFd(raw), clock, deadline, out);
}

// The same for `relative` beneath the drive folder open as `root`, reached without
// following a link on the way (a link is unread: the file read must be the drive's).
AssetFile hash_asset_beneath(int root, const std::string& relative, const Clock& clock, Deadline deadline,
                             std::string& out) {
  auto fd = open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) {
    const IoError& error = fd.error();
    // ENOTDIR and EISDIR are told by their message text, so this match relies on open_beneath
    // passing on the message that from_errno builds.
    const bool nothing = error.kind == IoErrorKind::not_found ||
                         error.message == IoError::from_errno(ENOTDIR).message ||
                         error.message == IoError::from_errno(EISDIR).message;
    return nothing ? AssetFile::absent : AssetFile::unread;
  }
  return hash_open_file(*fd, clock, deadline, out);
}

// An empty mount path counts as unset, so an empty local folder falls through to the system mount.
// A registry failure and an unknown drive look the same to the caller.
std::optional<fs::path> drive_folder(const AppState& state, std::string_view drive_id) {
  auto drive = find_drive(state.root, drive_id);
  if (!drive.ok() || !*drive) return std::nullopt;
  const Drive& found = **drive;
  if (found.local_mount_path && !found.local_mount_path->empty()) return fs::path(*found.local_mount_path);
  if (found.system_mount_path && !found.system_mount_path->empty()) return fs::path(*found.system_mount_path);
  return std::nullopt;
}

}  // namespace

void resolve_linked_asset_hashes(std::vector<history::LinkedAssetInfo>& assets, const fs::path& drive_root,
                                 std::string_view file_name, const Clock& clock) {
  resolve_linked_asset_hashes(assets, drive_root, file_name, clock, clock.steady_now() + kLinkedAssetHashBudget);
}

std::optional<std::string> linked_file_hash(const fs::path& path, const Clock& clock, Deadline deadline) {
  std::string hash;
  if (hash_asset_file(path, clock, deadline, hash) != AssetFile::hashed) return std::nullopt;
  return hash;
}

void resolve_linked_asset_hashes(std::vector<history::LinkedAssetInfo>& assets, const fs::path& drive_root,
                                 std::string_view file_name, const Clock& clock, Deadline deadline) {
  std::string folder_part(file_name);
  for (char& c : folder_part)
    if (c == '\\') c = '/';
  // For "art\posters\a.psd" the folder is "art/posters"; for "a.psd" it is empty, and then only
  // the drive folder is searched.
  const size_t slash = folder_part.rfind('/');
  folder_part = slash == std::string::npos ? std::string() : folder_part.substr(0, slash);
  if (folder_part.empty() || !relative_path_is_safe(folder_part)) folder_part.clear();
  // Every asset is opened beneath the drive folder, never through a link.
  UniqueFd root(::open(drive_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A drive folder whose last path component is itself a link fails to open here, and the entries
  // stay as they were.
  if (!root.valid()) return;
  for (history::LinkedAssetInfo& asset : assets) {
    if (asset.hash) continue;
    if (clock.steady_now() >= deadline) return;
    if (!relative_path_is_safe(asset.path)) continue;
    std::string asset_path = asset.path;
    for (char& c : asset_path)
      if (c == '\\') c = '/';
    std::string hash;
    AssetFile found = hash_asset_beneath(root.get(), folder_part.empty() ? asset_path : folder_part + "/" + asset_path,
                                         clock, deadline, hash);
    // With folder "art/posters" and path "links/logo.png", "art/posters/links/logo.png" is tried
    // first, then "links/logo.png". A file that exists in the first place but cannot be read is
    // not replaced by a namesake in the second.
    if (found == AssetFile::absent && !folder_part.empty())
      found = hash_asset_beneath(root.get(), asset_path, clock, deadline, hash);
    if (found == AssetFile::hashed) asset.hash = std::move(hash);
  }
}

std::optional<std::vector<history::LinkedAssetInfo>> capture_linked_assets(
    const AppState& state, std::string_view drive_id, std::string_view file_name, std::string_view content_head,
    const std::vector<std::string>& font_names) {
  std::vector<std::string> paths = analysis::extract_linked_asset_paths(content_head);
  if (paths.empty() && font_names.empty()) return std::nullopt;
  // Cut before hashing, so no time is spent on paths that would be dropped.
  if (paths.size() > kLinkedAssetMaxEntries) paths.resize(kLinkedAssetMaxEntries);
  std::vector<history::LinkedAssetInfo> assets;
  assets.reserve(paths.size());
  for (std::string& path : paths) assets.push_back({.path = std::move(path), .hash = std::nullopt});
  const Clock& clock = *state.services->clock;
  const Deadline deadline = clock.steady_now() + kLinkedAssetHashBudget;
  if (!assets.empty()) {
    if (auto folder = drive_folder(state, drive_id)) resolve_linked_asset_hashes(assets, *folder, file_name, clock, deadline);
  }
  if (!font_names.empty()) {
    installed_font_assets(assets, font_names, InstalledFontDatabase::process(), clock, deadline);
  }
  // Fonts come last and so are cut first: 250 paths and 10 font files make 260 entries, and the
  // last four fonts go.
  if (assets.size() > kLinkedAssetMaxEntries) assets.resize(kLinkedAssetMaxEntries);
  // Reached when the document names no paths and none of its fonts has an installed file.
  if (assets.empty()) return std::nullopt;
  return assets;
}

}  // namespace kelvo::capture
