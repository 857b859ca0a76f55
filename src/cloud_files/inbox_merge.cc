/*
 * Merges waiting inbox files into the pending list and drops pending entries of unregistered
 * drives. A merge reads, checks and sorts the files before it takes the list lock, so the lock
 * covers just the list's own read, duplicate check and write. The files are deleted after that
 * write, so a failure on the way leaves the valid ones for a later pass. The prune rewrites the
 * list under the same lock.
 */
#include "cloud_files/inbox_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/create_dirs.h"
#include "base/utf8.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/queue_trace.h"
#include "drives/drive_registry.h"

namespace kelvo::cloud_files {

namespace {

// One inbox file that parsed. `taken` marks it for deletion once the list is written; its entry
// may have been moved out by then, so just `file` and `taken` are read after the merge loop.
struct InboxRecord {
  std::filesystem::path file;
  QueueEntry entry;
  bool taken = false;
};

// The order inbox files are taken in: the number of their name, then the name.
bool file_before(const std::filesystem::path& a, const std::filesystem::path& b) {
  const uint64_t na = inbox_file_number(a);
  const uint64_t nb = inbox_file_number(b);
  if (na != nb) return na < nb;
  return a.filename() < b.filename();
}

// Moves `file` into the inbox's rejected/ folder with its reason beside it.
void reject(const std::filesystem::path& data_root, const std::filesystem::path& file, const std::string& reason) {
  const std::filesystem::path folder = file.parent_path() / "rejected";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path target = folder / file.filename();
  std::string line = "[queue] cloud-files inbox rejected " + file.string() + ": " + reason;
  if (::rename(file.c_str(), target.c_str()) == 0) {
    (void)write_file_atomic_at(folder / (file.filename().string() + ".reason"), reason + "\n");
  } else {
    line += " (could not move it: " + IoError::from_errno(errno).message + ")";
  }
  queue_say(data_root, line);
}

// Milliseconds since the file was last modified. The difference is signed: a time 2 s in the
// future gives about -2000, which counts as young instead of wrapping to a huge age.
int64_t age_ms(const struct stat& st) {
  const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return static_cast<int64_t>(now_ms()) - written;
}

}  // namespace

// Reads digits from just after the first dash up to the first other character:
// "download-1700-12-3.json" gives 1700. A number too large for 64 bits gives 0, like a missing
// one, so such a file sorts among the first.
uint64_t inbox_file_number(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return 0;
  uint64_t value = 0;
  const char* begin = name.data() + dash + 1;
  const auto [end, ec] = std::from_chars(begin, name.data() + name.size(), value);
  return ec == std::errc() && end != begin ? value : 0;
}

IoResult<uint64_t> queue_merge_inbox(const std::filesystem::path& data_root,
                                     const std::filesystem::path& cloud_files_root) {
  const std::filesystem::path inbox = queue_inbox_dir(cloud_files_root);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(inbox, ec))) return uint64_t{0};
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(inbox, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // what was listed so far is merged; the rest waits for the next pass
    const std::filesystem::path& p = it->path();
    if (p.extension() == ".json") files.push_back(p);
  }
  // The oldest first, and only a merge's share of them when more wait.
  std::sort(files.begin(), files.end(), file_before);
  if (files.size() > kInboxFilesPerMerge) files.resize(kInboxFilesPerMerge);

  std::vector<InboxRecord> records;
  for (const std::filesystem::path& file : files) {
    struct stat st {};
    // lstat does not follow links, so a symlink is rejected below as not a regular file instead of
    // its target being read.
    if (::lstat(file.c_str(), &st) != 0) continue;  // taken meanwhile
    if (!S_ISREG(st.st_mode)) {
      reject(data_root, file, "not_a_regular_file");
      continue;
    }
    auto text = read_file_capped_at(file, kInboxFileMaxBytes);
    if (!text.ok()) {
      if (text.error().kind == IoErrorKind::not_found) continue;
      reject(data_root, file, io_error_code(text.error()));
      continue;
    }
    if (!is_valid_utf8(*text)) {
      reject(data_root, file, "not_utf8");
      continue;
    }
    auto parsed = queue_entry_parse(*text);
    if (!parsed.ok()) {
      // The grace covers text that does not parse, since a half-written record can look just like
      // a bad one. With 5000 ms, a file 1200 ms old is skipped and one 6000 ms old is rejected.
      if (age_ms(st) > kInboxRefusedGraceMs) {
        reject(data_root, file, "refused: " + parsed.error());
      } else {
        std::cerr << "[queue] cloud-files inbox skip " << file.string() << ": " << parsed.error() << '\n';
      }
      continue;
    }
    records.push_back({file, std::move(parsed).value()});
  }
  if (records.empty()) return uint64_t{0};
  // The order the changes were made in; the files' order (above) among records of an
  // older provider, which carry no sequence.
  std::stable_sort(records.begin(), records.end(), [](const InboxRecord& a, const InboxRecord& b) {
    return entry_order(a.entry) < entry_order(b.entry);
  });

  uint64_t count = 0;
  {
    auto lock = queue_list_lock(data_root);
    if (!lock.ok()) return std::move(lock).take_failure();
    auto read = queue_read_pending(pending_list_path(data_root));
    if (!read.ok()) return std::move(read).take_failure();
    std::vector<QueueEntry> list = std::move(read).value();
    // Holds the keys of the work already queued and gains one with each record merged, so two
    // inbox files for the same work add a single entry.
    std::unordered_set<std::string> work;
    work.reserve((list.size() + records.size()) * 2);
    for (const QueueEntry& e : list) work.insert(queue_work_key(e));
    for (InboxRecord& r : records) {
      // A full list ends the loop before this record is marked, so its file and those after it are
      // kept, duplicates included.
      if (list.size() >= kPendingListMaxEntries) break;  // the rest waits in the inbox
      r.taken = true;  // merged, or a duplicate of work already queued: deleted below
      if (!work.insert(queue_work_key(r.entry)).second) continue;
      list.push_back(std::move(r.entry));
      ++count;
    }
    if (count > 0) {
      // New entries were appended at the end; sorting puts a late one in its place: sequences 5
      // and 9 with 7 merged become 5, 7, 9.
      queue_sort_by_sequence(list);
      if (auto w = pending_queue_json_write(data_root, list); !w.ok()) return std::move(w).take_failure();
    }
  }
  // Deletion waits for the write: a crash before this point leaves the files, and the next merge
  // drops a record whose work is still pending as a duplicate.
  for (const InboxRecord& r : records) {
    if (r.taken) (void)::unlink(r.file.c_str());
  }
  return count;
}

IoResult<uint64_t> queue_prune_unknown_domains(const std::filesystem::path& data_root) {
  const std::filesystem::path pending = pending_list_path(data_root);
  struct stat st {};
  if (::lstat(pending.c_str(), &st) != 0) return uint64_t{0};
  // A registry that does not load must end the prune here: an empty set of ids would make each
  // pending entry look unknown and remove it.
  auto drives = load_drives(data_root);
  if (!drives.ok()) return failure(IoError::with_message(IoErrorKind::other, drives.error().message));
  std::unordered_set<std::string> ids;
  for (const Drive& d : *drives) ids.insert(d.id);
  uint64_t removed = 0;
  {
    auto lock = queue_list_lock(data_root);
    if (!lock.ok()) return std::move(lock).take_failure();
    auto read = queue_read_pending(pending);
    if (!read.ok()) return std::move(read).take_failure();
    std::vector<QueueEntry> kept;
    for (QueueEntry& e : *read) {
      if (ids.contains(e.domain_id)) kept.push_back(std::move(e));
      else ++removed;
    }
    if (removed == 0) return uint64_t{0};
    if (auto w = pending_queue_json_write(data_root, kept); !w.ok()) return std::move(w).take_failure();
  }
  queue_say(data_root, "[queue] pruned_unknown_domain count=" + std::to_string(removed));
  return removed;
}

}  // namespace kelvo::cloud_files
