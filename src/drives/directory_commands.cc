/*
 * Lists one folder of a drive or searches its whole tree. Both commands take the I/O lock, look
 * the drive up in the registry and branch on its type: local folders are read here through
 * directory descriptors, WebDAV drives are handed to the remote client. Local listing and
 * searching share one entry reader, which hides dot names and tells folders from files, and one
 * sort. Descriptors are passed down by ownership: the function that receives one closes it, on
 * failure too. Names are kept both as raw bytes for system calls and as text for answers and
 * matching.
 */
#include "drives/directory_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "drives/drive_registry.h"
#include "drives/remote_drive_client.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

// Compared with a query word after NFC normalization, so this literal must itself stay in NFC or
// it would never match.
constexpr std::string_view kWorkFileKeyword = "작업파일";
// Lower case and without the dot, because they are tested against the end of a lower-cased path.
// The array size is written out, so adding an extension means raising it too.
constexpr std::array<std::string_view, 17> kWorkFileExtensions = {
    "psd", "psb", "ai", "sketch", "fig", "xd", "procreate", "afdesign", "afphoto",
    "indd", "qxp", "idml", "prproj", "aep", "fla", "blend", "c4d"};

// The root locale keeps the result independent of the user's language, such as the Turkish rules
// for I. The byte length can change: "İ" takes two bytes and its lower-case form three.
std::string lower_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}


// A file name's bytes as text; every ill-formed sequence becomes U+FFFD.
std::string name_to_text(std::string_view bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t i = 0;
  const auto length = int32_t(bytes.size());
  while (i < length) {
    UChar32 c;
    // Moves i past the sequence it read, well formed or not, so the loop always advances. The
    // result is always a valid code point, which is why the unchecked append below fits the
    // four-byte buffer.
    U8_NEXT_OR_FFFD(s, i, length, c);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
    out.append(buf, size_t(n));
  }
  return out;
}

// A blank prefix means the drive's root and adds no slash. Trailing slashes are dropped first:
// "docs//" with "a.txt" gives "docs/a.txt".
std::string join_prefix(std::string_view prefix, std::string_view name) {
  if (trim_unicode_whitespace(prefix).empty()) return std::string(name);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string out(prefix);
  out += '/';
  out += name;
  return out;
}

}  // namespace

void sort_directory_entries(std::vector<DirectoryEntry>& entries, DirectorySortKey key) {
  const bool by_path = key == DirectorySortKey::relative_path;
  std::vector<std::pair<std::string, DirectoryEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    // Keys are built once per entry, not in the comparison, since lower-casing converts the whole
    // string and a sort compares each entry many times.
    std::string key = lower_full(by_path ? e.relative_path : e.name);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    bool fa = a.second.type == "folder", fb = b.second.type == "folder";
    if (fa != fb) return fa;
    // Plain byte order without number awareness: "file10" comes before "file2".
    return a.first < b.first;  // std::string compares as unsigned bytes
  });
  entries.clear();
  for (auto& [sort_key, e] : keyed) entries.push_back(std::move(e));
}

namespace {

// Owns a DIR opened from a folder descriptor.
struct Dir {
  DIR* dir = nullptr;
  // On success fdopendir takes over the descriptor and closedir later closes it; on failure it is
  // still ours and must be closed here. A negative descriptor from a failed open simply leaves dir
  // null, which callers test.
  explicit Dir(int fd) : dir(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir) ::close(fd);
  }
  ~Dir() {
    if (dir) ::closedir(dir);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

// The text form may hold U+FFFD where the disk has other bytes, so system calls must use raw;
// opening by name would miss such entries.
struct RawEntry {
  std::string raw;   // the bytes the system knows the entry by
  std::string name;  // as text
  bool is_folder = false;
};

// The next non-hidden entry; none at the end. A folder is a real directory, never a link.
IoResult<std::optional<RawEntry>> next_entry(DIR* dir) {
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return failure(IoError::from_errno(errno));
      return std::optional<RawEntry>();
    }
    std::string_view raw = d->d_name;
    // This also drops "." and "..", without which the search would descend into the same folder
    // again and climb to its parent.
    if (raw.starts_with('.')) continue;
    bool is_folder = false;
    // Some file systems do not report the entry type; only then is the extra fstatat needed.
    if (d->d_type != DT_UNKNOWN) {
      is_folder = d->d_type == DT_DIR;
    } else {
      struct stat st{};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone while we read
        return failure(IoError::from_errno(errno));
      }
      is_folder = S_ISDIR(st.st_mode);
    }
    return std::optional<RawEntry>(RawEntry{std::string(raw), name_to_text(raw), is_folder});
  }
}

// Unlike the opens below it, this one follows a link, so the drive's own folder may be one. Gives
// -1 with errno set on failure.
int open_folder(const std::filesystem::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Size and modification time of `raw` inside the open folder `dir_fd` when it is a
// regular file (a link is not followed).
void add_file_details(int dir_fd, const std::string& raw, DirectoryEntry& entry) {
  struct stat st{};
  if (::fstatat(dir_fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  entry.size_bytes = uint64_t(st.st_size);
  // A time before 1970 is left out, as it would wrap to a huge unsigned number. Otherwise 1 s and
  // 500000000 ns become 1500 ms.
  if (st.st_mtim.tv_sec >= 0) {
    entry.modified_at_ms = uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
  }
}

// Takes over fd. A read error part way discards the entries gathered so far, so a listing is never
// silently cut short.
IoResult<std::vector<DirectoryEntry>> list_fd(int fd, std::string_view prefix) {
  Dir d(fd);
  if (!d.dir) return failure(IoError::from_errno(errno));
  std::vector<DirectoryEntry> entries;
  for (;;) {
    auto next = next_entry(d.dir);
    if (!next.ok()) return failure(next.error());
    if (!next->has_value()) break;
    RawEntry& e = **next;
    DirectoryEntry entry{e.name, e.is_folder ? "folder" : "file", join_prefix(prefix, e.name)};
    if (!e.is_folder) add_file_details(::dirfd(d.dir), e.raw, entry);
    entries.push_back(std::move(entry));
  }
  sort_directory_entries(entries, DirectorySortKey::name);
  return entries;
}

// go_on ends only the current folder and lets its parent continue; limit unwinds the whole walk.
enum class Walk { go_on, limit };

bool out_of_time(std::chrono::steady_clock::time_point start) {
  // The steady clock is used so that a change of the system time neither cuts a search short nor
  // prolongs it.
  return std::chrono::steady_clock::now() - start > kSearchTimeLimit;
}

// Walks the open folder `fd` (taken over). Subfolders that cannot be opened or read
// are skipped; the error of `fd` itself is returned only when `report_errors`.
IoResult<Walk> walk_fd(int fd, std::string_view prefix, const std::vector<std::string>& words,
                       std::vector<DirectoryEntry>& results, std::chrono::steady_clock::time_point start,
                       bool report_errors) {
  Dir d(fd);
  if (!d.dir) {
    if (report_errors) return failure(IoError::from_errno(errno));
    return Walk::go_on;
  }
  for (;;) {
    // Tested before every entry, so one huge folder cannot outrun the time limit either.
    if (out_of_time(start)) return Walk::limit;
    auto next = next_entry(d.dir);
    if (!next.ok()) {
      if (report_errors) return failure(next.error());
      return Walk::go_on;
    }
    if (!next->has_value()) return Walk::go_on;
    RawEntry& e = **next;
    std::string rel = join_prefix(prefix, e.name);
    if (drive_search_name_matches(e.name, rel, e.is_folder, words)) {
      results.push_back({e.name, e.is_folder ? "folder" : "file", rel});
      // The entry that fills the list is kept: the 500th is stored and then the walk stops.
      if (results.size() >= kSearchMaxResults) return Walk::limit;
    }
    if (e.is_folder) {
      // Folders are entered whether or not their own name matched. Opening relative to the
      // parent's descriptor with O_NOFOLLOW refuses a folder replaced by a link since it was read.
      // A failed open passes -1 down, which the nested call treats as an empty folder.
      int sub = ::openat(::dirfd(d.dir), e.raw.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      auto below = walk_fd(sub, rel, words, results, start, false);
      if (below.ok() && *below == Walk::limit) return Walk::limit;
    }
  }
}

}  // namespace

std::vector<std::string> search_query_words(std::string_view query) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const uint8_t*>(query.data());
  const auto length = int32_t(query.size());
  int32_t i = 0;
  size_t taken = 0;
  std::string current;
  auto flush = [&] {
    if (current.empty()) return;
    // Counted before the length test, so a dropped overlong word still uses up one of the 64
    // places.
    ++taken;
    std::string lower = lower_full(current);
    // The limit applies to the lower-cased bytes, which may be more than were typed.
    if (!lower.empty() && lower.size() <= kSearchWordMaxBytes) words.push_back(std::move(lower));
    current.clear();
  };
  while (i < length && taken < kSearchMaxWords) {
    int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Ill-formed bytes give a negative c; they stay part of the word, and lower_full later turns
    // them into U+FFFD, as name_to_text does for file names.
    if (c >= 0 && is_unicode_white_space(char32_t(c))) {
      flush();
    } else {
      current.append(query.substr(size_t(begin), size_t(i - begin)));
    }
  }
  // The last word usually has no white space after it to trigger the flush.
  if (taken < kSearchMaxWords) flush();
  return words;
}

bool drive_search_name_matches(std::string_view name, std::string_view relative_path, bool is_folder,
                               const std::vector<std::string>& words) {
  if (words.empty()) return true;
  // NFC comes after lower-casing on both sides, so a name stored decomposed, as "e" plus a
  // combining accent, matches a typed "é".
  std::string n = to_nfc(lower_full(name));
  std::string p = to_nfc(lower_full(relative_path));
  for (const std::string& word : words) {
    std::string w = to_nfc(word);
    if (w == kWorkFileKeyword) {
      // Only this word is waived for a folder; the remaining words must still match.
      if (is_folder) continue;
      bool design = std::any_of(kWorkFileExtensions.begin(), kWorkFileExtensions.end(),
                                [&](std::string_view ext) {
                                  // "art/logo.ai" passes because a dot stands before "ai";
                                  // "art/chai" fails on the "h". The size test keeps the index
                                  // from going below zero when the path is just "ai".
                                  return p.size() > ext.size() && p.ends_with(ext) &&
                                         p[p.size() - ext.size() - 1] == '.';
                                });
      if (!design) return false;
      continue;
    }
    // Because the path counts too, the word "docs" also finds everything below a folder named
    // docs.
    if (n.find(w) == std::string::npos && p.find(w) == std::string::npos) return false;
  }
  return true;
}

IoResult<std::vector<DirectoryEntry>> drive_list_directory(const std::filesystem::path& folder,
                                                           std::string_view prefix) {
  return list_fd(open_folder(folder), prefix);
}

IoStatus drive_search_walk(const std::filesystem::path& folder, std::string_view prefix,
                           const std::vector<std::string>& words, std::vector<DirectoryEntry>& results,
                           std::chrono::steady_clock::time_point start) {
  // An exhausted budget is a success that adds nothing, so several walks can share one results
  // list and one start time. Reaching a limit during the walk also returns success, and the caller
  // is not told that the results are partial.
  if (out_of_time(start) || results.size() >= kSearchMaxResults) return {};
  auto walked = walk_fd(open_folder(folder), prefix, words, results, start, true);
  if (!walked.ok()) return failure(walked.error());
  return {};
}

namespace {

enum class Kind { local, webdav, other };

Kind kind_of(const Drive& drive) {
  // The stored type is matched without regard to ASCII case, so "WebDAV" and "webdav" are the same
  // kind.
  std::string type = ascii_lower(drive.type);
  if (type == "local") return Kind::local;
  if (type == "webdav") return Kind::webdav;
  return Kind::other;
}

// Takes no lock itself; both callers already hold the I/O lock. A registry that cannot be read
// keeps its own error code, distinct from a missing drive.
Result<Drive> locked_find(const std::filesystem::path& root, std::string_view drive_id) {
  auto found = find_drive(root, drive_id);
  if (!found.ok()) return failure(io_error_code(found.error()));
  if (!found->has_value()) return failure("drive_not_found");
  return std::move(**found);
}

// Opens the folder at `relative` below the open folder `base` one segment at a time,
// never through a link. -1 with errno set on failure; ELOOP marks a link on the way.
int open_below(int base, std::string_view relative) {
  // Works on a duplicate, so base stays the caller's to close while each step closes the
  // descriptor it leaves.
  int fd = ::dup(base);
  if (fd < 0) return -1;
  size_t pos = 0;
  // Both slashes separate, and empty segments are skipped: "a//b/" opens a, then b. After the last
  // segment pos is size + 1, which ends the loop.
  while (pos <= relative.size()) {
    size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string segment(relative.substr(pos, end - pos));
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    int next = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    // Opening a link this way may report either code depending on the platform, so the entry is
    // examined: a link becomes ELOOP, an ordinary file keeps its error. The code is held in saved
    // because the calls in between can change errno.
    if (next < 0 && (saved == ENOTDIR || saved == ELOOP)) {
      struct stat st{};
      if (::fstatat(fd, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) saved = ELOOP;
    }
    ::close(fd);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    fd = next;
  }
  return fd;
}

}  // namespace

Result<std::vector<DirectoryEntry>> list_directory_contents(AppState& state, DriveId drive_id,
                                                            RelPath relative) {
  const std::string& relative_path = relative;
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  auto drive = locked_find(state.root, drive_id.str());
  if (!drive.ok()) return std::move(drive).take_failure();
  switch (kind_of(*drive)) {
    case Kind::local: {
      if (!drive->local_mount_path || !local_folder_path_is_acceptable(*drive->local_mount_path)) {
        return failure("invalid_local_path");
      }
      std::filesystem::path base = *drive->local_mount_path;
      if (relative_path.empty()) {
        auto listed = drive_list_directory(base, relative_path);
        if (!listed.ok()) return failure(listed.error().message);
        return std::move(*listed);
      }
      // Must come before open_below, which skips "." but would follow ".." upwards.
      if (!relative_path_is_safe(relative_path)) return failure("invalid_path");
      int base_fd = open_folder(base);
      if (base_fd < 0) return failure(IoError::from_errno(errno).message);
      int fd = open_below(base_fd, relative_path);
      // Read before closing base_fd, since close may overwrite errno.
      int saved = errno;
      ::close(base_fd);
      if (fd < 0) {
        if (saved == ELOOP) return failure("invalid_path");
        return failure(IoError::from_errno(saved).message);
      }
      auto listed = list_fd(fd, relative_path);
      if (!listed.ok()) return failure(listed.error().message);
      return std::move(*listed);
    }
    case Kind::webdav: {
      if (drive->mounted != true) return failure("drive_not_mounted");
      const RemoteDriveClient* client = state.services->find<RemoteDriveClient>();
      if (!client) return failure("not_supported");
      return client->list_folder(*state.services->credentials, state.root, *drive, relative_path);
    }
    case Kind::other:
      break;
  }
  return failure("local_drive_only");
}

Result<std::vector<DirectoryEntry>> search_drive_directory(AppState& state, DriveId drive_id, std::string query) {
  std::string_view trimmed = trim_unicode_whitespace(query);
  // Size and words are checked before the lock, so a rejected or blank query never waits for other
  // work.
  if (trimmed.size() > kSearchQueryMaxBytes) return failure("invalid_input");
  std::vector<std::string> words = search_query_words(trimmed);
  if (words.empty()) return std::vector<DirectoryEntry>();

  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  auto drive = locked_find(state.root, drive_id.str());
  if (!drive.ok()) return std::move(drive).take_failure();
  switch (kind_of(*drive)) {
    case Kind::local: {
      if (!drive->local_mount_path || !local_folder_path_is_acceptable(*drive->local_mount_path)) {
        return failure("invalid_local_path");
      }
      std::vector<DirectoryEntry> results;
      // The clock starts once the lock is held, so waiting for it does not eat into the five
      // seconds.
      auto walked = drive_search_walk(*drive->local_mount_path, "", words, results,
                                      std::chrono::steady_clock::now());
      if (!walked.ok()) return failure(walked.error().message);
      // Sorting follows the cut-off: a full list holds the first 500 matches the walk met, not the
      // first 500 by path.
      sort_directory_entries(results, DirectorySortKey::relative_path);
      return results;
    }
    case Kind::webdav: {
      if (drive->mounted != true) return failure("drive_not_mounted");
      const RemoteDriveClient* client = state.services->find<RemoteDriveClient>();
      if (!client) return std::vector<DirectoryEntry>();
      auto results = client->search_drive(*state.services->credentials, state.root, *drive, words);
      if (!results.ok()) return std::move(results).take_failure();
      sort_directory_entries(*results, DirectorySortKey::relative_path);
      return std::move(results).value();
    }
    case Kind::other:
      break;
  }
  return failure("local_drive_only");
}

}  // namespace kelvo
