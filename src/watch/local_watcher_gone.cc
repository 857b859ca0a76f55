// The local watcher's following of files that have gone: a file it knew that the
// turn's scan would have listed but did not is gone (deleted, or moved away: a rename
// shows as a gone file and a new one), so its history may be an orphan that the new
// file's capture relinks. The drive's orphans are kept here, so that no capture of a
// new file has to read every history of its drive to learn there is none.
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "history/documents/file_key.h"
#include "watch/local_watcher.h"

namespace kelvo::watch {

namespace {

// The folder part of a relative key ("" at the top of the drive).
std::string_view parent_of(std::string_view raw) {
  const size_t slash = raw.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : raw.substr(0, slash);
}

bool lies_below(std::string_view raw, std::string_view folder) {
  if (folder.empty()) return true;
  return raw.size() > folder.size() && raw.starts_with(folder) && raw[folder.size()] == '/';
}

}  // namespace

void LocalWatcher::follow_gone_files(std::string_view drive_id, int drive_fd, ScanKind scanned, bool new_files) {
  std::set<std::string>& orphans = orphans_[std::string(drive_id)];
  // What the scan listed is there: not an orphan (a file that came back).
  if (!orphans.empty()) {
    for (size_t i = 0; i < scan_.size(); ++i) {
      if (auto key = history::FileKey::from_disk_name(scan_.key(i)); key.ok()) orphans.erase(key->str());
    }
  }
  // Whether a folder the scan did not read is still there: its files are gone only with
  // it (a folder moved away marks none of its files). Looked at once a folder.
  std::map<std::string, bool, std::less<>> folder_there;
  const auto still_there = [&](std::string_view folder) {
    auto it = folder_there.find(folder);
    if (it == folder_there.end()) {
      struct stat st {};
      const std::string name(folder);
      const bool there = ::fstatat(drive_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      it = folder_there.emplace(name, there).first;
    }
    return it->second;
  };
  // Whether the file `raw` is known to be gone: a full walk, or a marked scan that read
  // its folder (a file of a marked folder, or below a folder walked whole), did not list
  // it; or, when the turn has new files (which a relink may give a history), its folder
  // has gone.
  const auto gone = [&](std::string_view raw) {
    if (scanned == ScanKind::full) return true;
    const std::string_view parent = parent_of(raw);
    for (const auto& [folder, whole_subtree] : scanned_marks_)
      if (whole_subtree ? lies_below(raw, folder) : parent == folder) return true;
    return new_files && !parent.empty() && !still_there(parent);
  };
  key_.set_drive(drive_id);
  const std::string prefix(key_.key(""));
  for (auto it = seen_.begin(); it != seen_.end();) {
    const SeenFile& entry = it->second;
    const std::string_view file_key = it->first;
    if (entry.ignored || entry.listed_in_scan == scan_serial_ || !file_key.starts_with(prefix)) {
      ++it;
      continue;
    }
    const std::string_view raw = file_key.substr(prefix.size());
    if (!gone(raw)) {
      ++it;
      continue;
    }
    if (auto key = history::FileKey::from_disk_name(raw); key.ok()) orphans.insert(key->str());
    it = seen_.erase(it);
  }
}

}  // namespace kelvo::watch
