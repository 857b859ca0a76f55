/*
 * Records which copies on disk were made from which stored version, with the size and modification
 * time each had at that moment, and later judges whether a copy still holds that content. The two
 * changing functions hold the lock while they load the list, edit it and write it back whole; the
 * lookups take no lock. Entries are matched by the normalised key of their path, and the newest
 * stands last. OpenedCopyJudge works on a list loaded beforehand and hashes a copy only when its
 * size or time differs from the entry.
 */
#include "history/opened_copies/opened_copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/move_aside.h"
#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_files.h"
#include "core/data_locks.h"
#include "base/sha256.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/location/history_migration_copy.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"

namespace kelvo::history {

namespace {

namespace fs = std::filesystem;

// Serialises every change of the record within the process; the flock of its lock
// file excludes the other processes on the data root.
std::mutex g_opened_copies_mutex;

// The caller must keep the returned lock from the load to the save. Otherwise two writers could
// start from the same list and the later save would drop the other's entry.
IoResult<ProcessFileLock> lock_opened_copies(const fs::path& data_root) {
  return ProcessFileLock::acquire(g_opened_copies_mutex, data_lock_file(data_root, "opened_version_copies.json"));
}

// The size and modification time of the file itself (a link is not followed).
struct CopyStat {
  bool regular = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

IoResult<CopyStat> stat_copy(const fs::path& copy) {
  struct stat st;
  // lstat describes a link itself, so a link put in place of a copy shows up as not regular
  // instead of passing for its target.
  if (::lstat(copy.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  CopyStat out;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  // Whole nanoseconds in one number: 5 s and 7 ns give 5000000007. The type is signed, so times
  // before 1970 stay representable.
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return out;
}

std::string copy_key(const fs::path& path) { return normalize_file_key(path.string()); }

IoStatus save_opened_copies(const fs::path& data_root, const OpenedVersionCopies& record) {
  return write_file_atomic(data_root, kOpenedCopiesRel, kit::to_json_pretty(record));
}

}  // namespace

// Reports no error: whatever cannot be used gives an empty list. An oversized, damaged or
// non-regular file is moved aside first, so that the next save does not overwrite it.
OpenedVersionCopies opened_copies_load(const fs::path& data_root) {
  const fs::path file = data_root / kOpenedCopiesRel;
  auto bytes = read_file_capped(data_root, kOpenedCopiesRel, kOpenedCopiesMaxBytes);
  if (!bytes.ok()) {
    if (bytes.error().message == "file_too_large") {
      (void)move_aside(file, "oversized");
    } else if (is_not_a_regular_file(bytes.error())) {
      (void)move_aside(file, "corrupt");
    }
    return {};
  }
  auto record = kit::read_json_text<OpenedVersionCopies>(*bytes);
  if (!record.ok()) {
    (void)move_aside(file, "corrupt");
    std::fprintf(stderr, "[open-version] opened_version_copies.json cannot be read; moved aside\n");
    return {};
  }
  kit::apply_load_limits(*record);
  return std::move(record).value();
}

IoStatus remember_opened_version_path(const AppState& state, const fs::path& copy, std::string_view drive_id,
                                      std::string_view file_name, std::string_view version_id) {
  auto lock = lock_opened_copies(state.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  // The copy is examined before the list is loaded, so a missing copy or a link is refused without
  // touching the record.
  auto stat = stat_copy(copy);
  if (!stat.ok()) return std::move(stat).take_failure();
  if (!stat->regular) return failure(IoError::with_message(IoErrorKind::invalid_input, "not_a_regular_file"));
  OpenedVersionCopies record = opened_copies_load(state.root);
  const std::string key = copy_key(copy);
  // Older entries for the same path go before the new one is appended. This leaves one entry per
  // path and keeps the list ordered from oldest to newest, on which the trimming below relies.
  std::erase_if(record.copies, [&](const OpenedVersionCopy& e) { return copy_key(e.path) == key; });
  record.copies.push_back({copy.string(), stat->size, stat->mtime_ns, std::string(drive_id), std::string(file_name),
                           std::string(version_id)});
  if (record.copies.size() > kOpenedCopiesMax) {
    // Drops the surplus from the front, where the oldest entries stand: with a limit of 3, a list
    // of 4 loses its first.
    record.copies.erase(record.copies.begin(),
                        record.copies.begin() + static_cast<std::ptrdiff_t>(record.copies.size() - kOpenedCopiesMax));
  }
  return save_opened_copies(state.root, record);
}

std::optional<int64_t> opened_copy_recorded_mtime_ns(const fs::path& data_root, const fs::path& copy) {
  const OpenedVersionCopies record = opened_copies_load(data_root);
  const std::string key = copy_key(copy);
  // Searches from the end, so the newest entry wins should a loaded list hold several for one
  // path.
  auto entry = std::find_if(record.copies.rbegin(), record.copies.rend(),
                            [&](const OpenedVersionCopy& e) { return copy_key(e.path) == key; });
  if (entry == record.copies.rend()) return std::nullopt;
  return entry->mtime_ns;
}

IoStatus opened_copies_forget_missing(const fs::path& data_root) {
  auto lock = lock_opened_copies(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  OpenedVersionCopies record = opened_copies_load(data_root);
  const size_t before = record.copies.size();
  std::erase_if(record.copies, [](const OpenedVersionCopy& e) {
    auto stat = stat_copy(e.path);
    // Only a copy that is certainly gone is forgotten. One that cannot be examined for another
    // reason, such as a denied permission, keeps its entry.
    return !stat.ok() && stat.error().kind == IoErrorKind::not_found;
  });
  // Entries are only removed here, so an equal count means nothing changed and the file need not
  // be rewritten.
  if (record.copies.size() == before) return {};
  return save_opened_copies(data_root, record);
}

OpenedCopyJudge::OpenedCopyJudge(const AppState& state, OpenedVersionCopies record)
    : state_(state), record_(std::move(record)) {}

// The tests run from cheap to costly: recorded size and time, then the expected hash, then a hash
// of the whole copy. Every doubt after an entry is found ends in changed, so unchanged is answered
// only on a positive match.
OpenedCopyState OpenedCopyJudge::state_of(const fs::path& copy) const {
  const std::string key = copy_key(copy);
  // The newest entry for the path counts.
  auto entry = std::find_if(record_.copies.rbegin(), record_.copies.rend(),
                            [&](const OpenedVersionCopy& e) { return copy_key(e.path) == key; });
  if (entry == record_.copies.rend()) return OpenedCopyState::unrecorded;
  auto stat = stat_copy(copy);
  if (!stat.ok() || !stat->regular) return OpenedCopyState::changed;
  if (stat->size == entry->size_bytes && stat->mtime_ns == entry->mtime_ns) return OpenedCopyState::unchanged;
  // A new modification time alone does not make a copy changed: if the file was rewritten with the
  // same bytes, the hashes agree and the answer is unchanged.
  auto expected = version_content_sha256(*entry, stat->size);
  if (!expected) return OpenedCopyState::changed;
  auto digest = file_sha256(copy);
  if (!digest.ok()) return OpenedCopyState::changed;
  return digest->sha256 == *expected ? OpenedCopyState::unchanged : OpenedCopyState::changed;
}

const LocalHistory* OpenedCopyJudge::document_of(std::string_view drive_id, std::string_view file_name) const {
  const FileKey key = FileKey::of(file_name);
  // Each document is opened once per judge. A history that is missing or fails to open leaves an
  // empty slot, so later questions about it get null without another attempt.
  auto [at, added] = documents_.try_emplace({std::string(drive_id), key.str()});
  if (added) {
    auto history = FileHistory::open_for_read(state_, drive_id, key);
    if (history.ok() && history->existed()) at->second.emplace(std::move(history).value());
  }
  return at->second ? &at->second->doc() : nullptr;
}

// The SHA-256 the version's content should have: its contentHash, else that of its
// stored content when the copy is at most kOpenedCopyCompareMaxBytes; none when
// neither can be had.
std::optional<std::string> OpenedCopyJudge::version_content_sha256(const OpenedVersionCopy& entry,
                                                                   uint64_t copy_size) const {
  const LocalHistory* doc = document_of(entry.drive_id, entry.file_name);
  if (doc == nullptr) return std::nullopt;
  auto version = std::find_if(doc->versions.begin(), doc->versions.end(),
                              [&](const LocalHistoryVersion& v) { return v.id == entry.version_id; });
  if (version == doc->versions.end()) return std::nullopt;
  if (version->content_hash && !is_blank(*version->content_hash)) {
    return std::string(trim_unicode_whitespace(*version->content_hash));
  }
  // The stored content is read into memory whole: a larger copy is not compared.
  if (copy_size > kOpenedCopyCompareMaxBytes) return std::nullopt;
  auto location = resolve_version_snapshot(state_.root, *doc, entry.drive_id, entry.file_name, entry.version_id);
  if (!location.ok() || location->snapshot_rel.empty()) return std::nullopt;
  // One byte more than the copy is enough to tell a longer content apart.
  const std::string content = version_read_content(state_, *location, std::nullopt, copy_size + 1,
                                                   load_history_storage_pools_config(state_.root));
  // Empty content for a copy that has bytes is taken as content that could not be had. For an
  // empty copy it is a real value and is hashed like any other.
  if (content.empty() && copy_size != 0) return std::nullopt;
  return sha256_hex(content);
}

}  // namespace kelvo::history
