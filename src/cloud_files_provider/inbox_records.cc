/*
 * Builds the queue's records as single JSON lines and puts them, and the content copies of
 * write-backs, into place by writing a temporary file and renaming it. The text builders touch no
 * file, and write_inbox_record does not look inside the text it is given, so a caller must pass
 * the same sequence to both. A write-back's copy has to be in place before its record is written,
 * because the record names the copy's path. Records and copies draw their temporary names from one
 * process-wide counter.
 */
#include "cloud_files_provider/inbox_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/record_kit/json_writer.h"
#include "base/unique_fd.h"
#include "os/folders/known_folders.h"

namespace kelvo::cloud_files_provider {

namespace {

using kit::JsonStyle;
using kit::JsonWriter;

// Leaves the object open: the caller adds its own keys, then common_tail, and must close with
// end_object. The item's name is not written; a record identifies the item by its two ids.
void common_head(JsonWriter& w, std::string_view type, const ItemIdentity& item) {
  w.begin_object();
  w.key("type");
  w.string(type);
  w.key("domainId");
  w.string(item.domain_id);
  w.key("itemId");
  w.string(item.item_id);
}

// Timestamp and attempts are written as 0 in each record, so only the sequence tells the order of
// changes. The object stays open here too, which lets "urgent" follow.
void common_tail(JsonWriter& w, uint64_t sequence) {
  w.key("timestamp");
  w.uint(0);
  w.key("attempts");
  w.uint(0);
  w.key("sequence");
  w.uint(sequence);
}

// Starts again at 0 in each process, so a name built from it also needs the process id. It is
// atomic so that two threads never get the same number.
std::atomic<uint64_t> g_record_counter{0};

}  // namespace

std::string download_record_text(const ItemIdentity& item, const std::string& target_path, uint64_t sequence) {
  std::string out;
  JsonWriter w(out, JsonStyle::compact);
  common_head(w, "download", item);
  w.key("contentsPath");
  w.null();
  // An unknown path leaves the key out instead of writing an empty string.
  if (!target_path.empty()) {
    w.key("targetPath");
    w.string(target_path);
  }
  common_tail(w, sequence);
  w.key("urgent");
  w.boolean(true);
  w.end_object();
  out += '\n';
  return out;
}

std::string write_back_record_text(const ItemIdentity& item, const std::string& contents_path,
                                   const std::string& target_path, const std::optional<std::string>& expected_etag,
                                   uint64_t sequence) {
  std::string out;
  JsonWriter w(out, JsonStyle::compact);
  common_head(w, "modify", item);
  w.key("contentsPath");
  w.string(contents_path);
  w.key("targetPath");
  w.string(target_path);
  w.key("isDir");
  w.boolean(false);
  // An absent ETag and an empty one give the same record, without the key.
  if (expected_etag && !expected_etag->empty()) {
    w.key("expectedEtag");
    w.string(*expected_etag);
  }
  common_tail(w, sequence);
  w.key("urgent");
  w.boolean(true);
  w.end_object();
  out += '\n';
  return out;
}

std::string delete_record_text(const ItemIdentity& item, bool is_dir, const std::string& target_path,
                               uint64_t sequence) {
  std::string out;
  JsonWriter w(out, JsonStyle::compact);
  common_head(w, "delete", item);
  w.key("isDir");
  w.boolean(is_dir);
  w.key("targetPath");
  w.string(target_path);
  common_tail(w, sequence);
  w.end_object();
  out += '\n';
  return out;
}

std::string rename_record_text(const ItemIdentity& item, bool is_dir, const std::string& target_path,
                               const std::string& previous_path, uint64_t sequence) {
  std::string out;
  JsonWriter w(out, JsonStyle::compact);
  common_head(w, "modify", item);
  w.key("isDir");
  w.boolean(is_dir);
  w.key("targetPath");
  w.string(target_path);
  // Without a previous path the record is still a "modify", but nothing in it says where the item
  // was.
  if (!previous_path.empty()) {
    w.key("previousPath");
    w.string(previous_path);
  }
  common_tail(w, sequence);
  w.end_object();
  out += '\n';
  return out;
}

std::string create_folder_record_text(const ItemIdentity& item, const std::string& target_path, uint64_t sequence) {
  std::string out;
  JsonWriter w(out, JsonStyle::compact);
  common_head(w, "create", item);
  w.key("isDir");
  w.boolean(true);
  w.key("targetPath");
  w.string(target_path);
  common_tail(w, sequence);
  w.end_object();
  out += '\n';
  return out;
}

IoStatus write_inbox_record(const ProviderFolders& folders, std::string_view kind, uint64_t sequence,
                            std::string_view text) {
  if (auto made = create_dir_all(folders.inbox); !made.ok()) return made;
  // For kind "modify", sequence 42 and process 1234, the first number drawn gives
  // "modify-42-1234-1.json", written first as ".modify-42-1234-1.tmp". fetch_add returns the value
  // before the addition, hence the + 1.
  const std::string name = std::string(kind) + "-" + std::to_string(sequence) + "-" + std::to_string(::getpid()) +
                           "-" + std::to_string(g_record_counter.fetch_add(1) + 1);
  const std::filesystem::path temp = folders.inbox / ("." + name + ".tmp");
  const std::filesystem::path final_path = folders.inbox / (name + ".json");
  {
    // O_EXCL makes an existing file of this name an error instead of overwriting it. The enclosing
    // block closes the descriptor before the rename.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return failure(IoError::from_errno(errno));
    if (auto wrote = write_all(fd.get(), text); !wrote.ok()) {
      ::unlink(temp.c_str());
      return wrote;
    }
    if (kind != "download" && ::fsync(fd.get()) != 0) {
      // Kept before the unlink, which may set errno itself.
      const int err = errno;
      ::unlink(temp.c_str());
      return failure(IoError::from_errno(err));
    }
  }
  // Both names lie in the inbox folder, so the rename stays on one filesystem and the record
  // appears whole or not at all.
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failure(IoError::from_errno(err));
  }
  return {};
}

std::optional<std::filesystem::path> write_back_copies_folder(const ProviderFolders& folders,
                                                              const ItemIdentity& item) {
  // Checked before joining, because both ids become folder names under the copies folder.
  if (!is_cloud_files_path_component(item.domain_id) || !is_cloud_files_path_component(item.item_id)) {
    return std::nullopt;
  }
  return folders.copies / item.domain_id / item.item_id;
}

std::optional<std::filesystem::path> write_back_copy_path(const ProviderFolders& folders, const ItemIdentity& item,
                                                          uint64_t sequence) {
  const auto folder = write_back_copies_folder(folders, item);
  // With ids "d" and "i", sequence 7 and name "a.txt" the place is d/i/7/a.txt under the copies
  // folder. Nothing is created here; copy_file_atomically makes the folders.
  if (!folder || !is_cloud_files_path_component(item.name)) return std::nullopt;
  return *folder / std::to_string(sequence) / item.name;
}

bool write_back_copy_waits(const ProviderFolders& folders, const ItemIdentity& item) {
  const auto folder = write_back_copies_folder(folders, item);
  if (!folder) return false;
  DIR* d = ::opendir(folder->c_str());
  // A folder that does not exist, or cannot be opened, counts as no copy waiting.
  if (!d) return false;
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The first real entry settles it, even a sequence folder with nothing in it.
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

IoStatus copy_file_atomically(int fd, const std::filesystem::path& target) {
  if (auto made = create_dir_all(target.parent_path()); !made.ok()) return made;
  const std::filesystem::path temp =
      target.parent_path() / ("." + target.filename().string() + ".copy-" + std::to_string(::getpid()) + "-" +
                              std::to_string(g_record_counter.fetch_add(1) + 1));
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return failure(IoError::from_errno(errno));
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  while (true) {
    // pread takes its own offset, so the copy begins at byte 0 wherever the descriptor stands and
    // leaves that position unmoved for its other users.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::unlink(temp.c_str());
      return failure(IoError::from_errno(err));
    }
    // End of file. An empty source ends here at once and gives an empty target.
    if (got == 0) break;
    if (auto wrote = write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(got))); !wrote.ok()) {
      ::unlink(temp.c_str());
      return wrote;
    }
    offset += got;
  }
  // The rename runs only when the sync succeeded, so the target name never points at unsynced
  // bytes. On failure errno belongs to whichever of the two calls failed, and an earlier file at
  // the target stays as it was.
  if (::fsync(out.get()) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failure(IoError::from_errno(err));
  }
  return {};
}

}  // namespace kelvo::cloud_files_provider
