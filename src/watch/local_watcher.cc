#include "watch/local_watcher.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "activity/activity_log.h"
#include "base/atomic_file.h"
#include "base/beneath_open.h"
#include "base/json.h"
#include "base/utf8.h"
#include "drives/drive_folder.h"
#include "drives/drive_registry.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "history/opened_copies/open_context.h"
#include "watch/capture_retry.h"
#include "watch/ignore_rules.h"
#include "watch/marked_folder_scan.h"
#include "watch/snapshot_gate.h"
#include "watch/watcher_log.h"
#include "watch/write_stability.h"

namespace kelvo::watch {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogPrefix = "[local_watcher] ";
constexpr uint32_t kWalkAttempts = 3;
// Cycles 1, 31, 61, ... log every drive's walk and walk it whole.
constexpr uint64_t kTurnStartEvery = 30;

std::string line(std::initializer_list<std::string_view> parts) {
  std::string text(kLogPrefix);
  for (std::string_view part : parts) text.append(part);
  return text;
}

int64_t steady_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now().time_since_epoch()).count();
}

// Whole seconds since the epoch of a time in ns (rounded down, so before the epoch
// stays before it).
int64_t whole_seconds(int64_t ns) {
  int64_t s = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

// A file first seen changed recently enough to be captured.
bool young_enough(int64_t modified_ns, std::chrono::system_clock::time_point now) {
  if (modified_ns < 0) return false;  // before the epoch: older than any limit
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t age = std::max<int64_t>(0, now_s - whole_seconds(modified_ns));
  return age <= kFirstSightMaxAgeSeconds;
}

// A name as text for the ignore rules and the log lines, for one that has no key:
// valid UTF-8, slashes only.
std::string readable_name(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Whether an open beneath the drive folder was refused for a link on the way.
bool refused_beneath(const IoError& error) {
  return error.kind == IoErrorKind::invalid_input && error.message == kBeneathRefused;
}

// Milliseconds since the epoch of a time in ns; 0 before the epoch.
uint64_t unix_ms_of_ns(int64_t ns) { return ns < 0 ? 0 : static_cast<uint64_t>(ns / 1'000'000); }

// Whether `relative` still leads, beneath the drive folder and through no link, to the
// file `judged` observed.
bool still_at_its_name(int drive_fd, std::string_view relative, const FileObservation& judged) {
  auto place = open_parent_beneath(drive_fd, relative);
  if (!place.ok()) return false;
  const std::optional<FileObservation> now = observe_regular_file_in(place->folder.get(), place->name);
  return now && now->device == judged.device && now->inode == judged.inode;
}

// The newest version's time and size (the later one in the list on a tie).
struct NewestVersion {
  std::optional<uint64_t> time_ms;
  std::optional<uint64_t> size_bytes;
};

NewestVersion newest_version(const AppState& state, std::string_view drive_id, const history::FileKey& key) {
  NewestVersion newest;
  auto history = history::FileHistory::open_for_read(state, drive_id, key);
  if (!history.ok()) return newest;
  for (const history::LocalHistoryVersion& v : history->doc().versions) {
    if (!newest.time_ms || v.timestamp_ms >= *newest.time_ms) {
      newest.time_ms = v.timestamp_ms;
      newest.size_bytes = v.size_bytes;
    }
  }
  return newest;
}

// The newest version of the file of the disk name `raw`; none when the name has no key.
std::optional<NewestVersion> newest_version_of_disk_name(const AppState& state, std::string_view drive_id,
                                                        std::string_view raw) {
  auto key = history::FileKey::from_disk_name(raw);
  if (!key.ok()) return std::nullopt;
  return newest_version(state, drive_id, *key);
}

// Whether a file seen for the first time differs from what its history's newest
// version recorded: no history, another size, or modified after that version's time.
bool differs_from_newest(const NewestVersion& newest, const ScannedFile& file) {
  if (!newest.time_ms) return true;
  if (newest.size_bytes && *newest.size_bytes != file.size_bytes) return true;
  return unix_ms_of_ns(file.modified_ns) > *newest.time_ms;
}

// The free bytes of the volume the data root lies on.
std::optional<uint64_t> statvfs_free_bytes(const fs::path& data_root) {
  struct statvfs info {};
  if (::statvfs(data_root.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace

LocalWatcher::LocalWatcher(std::shared_ptr<const AppState> state, LocalWatcherOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  if (!options_.capture) options_.capture = capture::record_local_version;
  if (!options_.free_space) options_.free_space = statvfs_free_bytes;
  clock_ = std::make_unique<StoppableClock>(state_->services->clock, stop_);
}

LocalWatcher::~LocalWatcher() = default;

std::optional<SeenFile> LocalWatcher::seen(std::string_view file_key) const {
  auto it = seen_.find(file_key);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

void LocalWatcher::run_cycle() {
  ++cycle_;
  if (stopping()) return;
  const AppState& state = *state_;
  // Space given back on the data volume: the saves a full disk held back go at once.
  const std::optional<uint64_t> free_bytes = options_.free_space(state.root);
  // A rise smaller than kFreeSpaceRiseBytes is the churn of a busy disk, not space given
  // back: the back-off alone retries then.
  space_rose_ = free_bytes && free_bytes_ && *free_bytes >= *free_bytes_ + kFreeSpaceRiseBytes;
  if (free_bytes) free_bytes_ = free_bytes;
  local_watcher_isolated_pass(state, guard_, isolated_, clock_.get(), options_.capture);
  IoResult<std::vector<Drive>> drives = load_drives(state.root);
  if (!drives.ok()) return;
  // A drive no longer watchable catches up again once it is (mounted again).
  for (auto it = caught_up_.begin(); it != caught_up_.end();) {
    const bool watched = std::any_of(drives.value().begin(), drives.value().end(), [&](const Drive& d) {
      return d.id == *it && drive_is_watchable_local(d);
    });
    it = watched ? std::next(it) : caught_up_.erase(it);
  }
  // Change marks of drives no longer watched are given up (their watches end).
  for (auto it = marks_.begin(); it != marks_.end();) {
    const bool watched = std::any_of(drives.value().begin(), drives.value().end(), [&](const Drive& d) {
      return d.id == it->first && drive_is_watchable_local(d);
    });
    it = watched ? std::next(it) : marks_.erase(it);
  }
  for (const Drive& drive : drives.value()) {
    if (stopping()) return;
    if (!drive_is_watchable_local(drive)) continue;
    const std::string& folder = *drive.local_mount_path;
    if (!drive.local_bookmark) {
      const auto now = clock_->steady_now();
      auto warned = bookmark_warnings_.find(drive.id);
      if (warned == bookmark_warnings_.end() ||
          std::chrono::duration_cast<std::chrono::seconds>(now - warned->second) >= kBookmarkWarningInterval) {
        local_watcher_log(state.root, line({"driveId=", drive.id, " path=", folder,
                                            " bookmark=없음 → 샌드박스에서 접근 실패 가능(폴더 다시 선택 필요)"}));
        bookmark_warnings_.insert_or_assign(drive.id, now);
      }
    }
    run_turn(drive.id, folder, drive.name);
  }
}

bool LocalWatcher::full_scan_with_retries(std::string_view drive_id, std::string_view folder, int drive_fd) {
  for (uint32_t attempt = 1;; ++attempt) {
    IoStatus walked = local_watcher_scan_at(drive_fd, scan_);
    if (walked.ok()) return true;
    const std::string& why = walked.error().message;
    if (attempt == kWalkAttempts) {
      local_watcher_log(state_->root, line({"driveId=", drive_id, " path=", folder, " walk_dir 최종 실패: ", why}));
      return false;
    }
    local_watcher_log(state_->root, line({"driveId=", drive_id, " path=", folder, " walk_dir 실패(재시도 ",
                                          std::to_string(attempt), "/", std::to_string(kWalkAttempts), "): ", why}));
    clock_->sleep_for(std::chrono::milliseconds(100 * attempt));
    if (stopping()) return false;
  }
}

LocalWatcher::ScanKind LocalWatcher::scan_drive(std::string_view drive_id, std::string_view folder, int drive_fd,
                                                DriveMarks* marks, bool walk_all) {
  // The safety net: a full walk on the first cycle and then every `full_walk_every`
  // (cycles 1, 16, 31, ... by default), also catching what inotify cannot see.
  const uint32_t every = options_.full_walk_every;
  bool full = walk_all || marks == nullptr || cycle_ % kTurnStartEvery == 1 ||
              (every != 0 && (cycle_ - 1) % every == 0);
  FolderChanges changes;
  if (marks) {
    changes = marks->marks->take_changes();
    full = full || changes.walk_all();
  }
  if (!full) {
    if (changes.folders.empty()) {
      scan_.clear();
      ++walks_.idle;
      return ScanKind::nothing;
    }
    if (scan_marked_folders_at(drive_fd, changes.folders, scan_).ok()) {
      ++walks_.marked;
      return ScanKind::marked;
    }
    // The full walk meets the same folder and reports it.
  }
  if (!full_scan_with_retries(drive_id, folder, drive_fd)) {
    // Nothing of this turn was looked at: the next one must walk everything.
    if (marks) marks->marks->distrust();
    return ScanKind::nothing;
  }
  ++walks_.full;
  if (scan_.skipped_hidden != 0 || scan_.depth_truncated || cycle_ % kTurnStartEvery == 1) {
    local_watcher_log(state_->root,
                      line({"turn_start driveId=", drive_id, " path=", folder, " entries=", std::to_string(scan_.size()),
                            " skipped_hidden=", std::to_string(scan_.skipped_hidden),
                            " depth_truncated=", scan_.depth_truncated ? "true" : "false",
                            " ts=", local_timestamp_text(*clock_)}));
  }
  return ScanKind::full;
}

void LocalWatcher::run_turn(std::string_view drive_id, std::string_view folder, std::string_view drive_name) {
  const AppState& state = *state_;
  const fs::path root{std::string(folder)};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    local_watcher_log(state.root, line({"driveId=", drive_id, " path=", folder, " 존재안함 또는 디렉터리 아님"}));
    return;
  }
  // The turn works beneath this descriptor only: the folder the drive was given.
  IoResult<UniqueFd> drive_folder = open_drive_folder(state.root, drive_id, root);
  if (!drive_folder.ok()) {
    if (refused_beneath(drive_folder.error())) {
      // Its change marks watch another folder: a fresh start once the folder is back.
      if (auto it = marks_.find(drive_id); it != marks_.end()) marks_.erase(it);
      report_folder_changed(drive_id, folder, drive_name);
    } else {
      local_watcher_log(state.root, line({"driveId=", drive_id, " path=", folder,
                                          " 폴더 열기 실패: ", io_error_code(drive_folder.error())}));
    }
    return;
  }
  if (auto reported = folder_changed_reported_.find(drive_id); reported != folder_changed_reported_.end())
    folder_changed_reported_.erase(reported);
  const int drive_fd = drive_folder->get();
  DriveMarks* marks = nullptr;
  if (options_.use_change_marks) {
    auto it = marks_.find(drive_id);
    if (it == marks_.end() || it->second.folder != folder) {
      FolderChangeMarksOptions marks_options;
      marks_options.max_depth = kLocalWatcherMaxDepth;
      marks_options.full_walk_every = 0;  // the turn decides its periodic full walks
      DriveMarks fresh{std::string(folder), std::make_unique<FolderChangeMarks>(root, marks_options)};
      it = marks_.insert_or_assign(std::string(drive_id), std::move(fresh)).first;
    }
    marks = &it->second;
  }
  const bool catch_up = !caught_up_.contains(drive_id);
  const ScanKind scanned = scan_drive(drive_id, folder, drive_fd, marks, catch_up);
  if (scanned == ScanKind::nothing) return;

  turn_pools_.reset();
  key_.set_drive(drive_id);
  std::vector<CatchUpFile> catch_up_files;
  if (catch_up) forget_drive_files(drive_id);  // what it saw before the drive went away is stale
  for (size_t i = 0; i < scan_.size(); ++i) {
    if (stopping()) return;
    const ScannedFile& file = scan_.files[i];
    const std::string_view key = key_.key(scan_.key(i));
    auto found = seen_.find(key);
    SeenFile* entry = found == seen_.end() ? nullptr : &found->second;
    if (entry == nullptr) {
      // First seen: its age decides its turn, never whether it gets its version. The
      // newest version is read once here; an old file the history has is passed over.
      if (!young_enough(file.modified_ns, clock_->wall_now())) {
        const std::optional<NewestVersion> newest = newest_version_of_disk_name(*state_, drive_id, scan_.key(i));
        if (newest && !differs_from_newest(*newest, file)) {
          remember(key, nullptr, file.modified_ns);
          continue;
        }
        if (catch_up) {
          catch_up_files.push_back(CatchUpFile{i, newest && newest->time_ms.has_value(), file.modified_ns});
          continue;
        }
      }
    } else if (entry->ignored) {
      entry->listed_in_walk = walks_.full;
      continue;
    } else if (file.modified_ns < entry->modified_ns) {
      remember(key, entry, file.modified_ns);
      continue;
    } else if (file.modified_ns == entry->modified_ns) {
      if (entry->retry == SeenRetry::none) continue;
      if (entry->retry == SeenRetry::capture && steady_ms(*clock_) < entry->retry_due_ms && !space_rose_) {
        look_again_next_turn(marks, scan_.key(i));
        continue;
      }
    }
    examine_file(drive_id, root, drive_fd, i, key, entry, marks);
  }
  if (catch_up) {
    run_catch_up(drive_id, drive_name, root, drive_fd, marks, catch_up_files);
    if (stopping()) return;
    caught_up_.emplace(drive_id);
  }
  if (scanned == ScanKind::full && cycle_ % kTurnStartEvery == 1) forget_ignored_files_gone(drive_id);
}

void LocalWatcher::run_catch_up(std::string_view drive_id, std::string_view drive_name, const fs::path& folder,
                                int drive_fd, DriveMarks* marks, std::vector<CatchUpFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const CatchUpFile& a, const CatchUpFile& b) {
    if (a.has_history != b.has_history) return a.has_history;
    return a.modified_ns < b.modified_ns;
  });
  uint64_t recorded = 0;
  key_.set_drive(drive_id);
  for (const CatchUpFile& file : files) {
    if (stopping()) return;
    const std::string_view key = key_.key(scan_.key(file.index));
    auto found = seen_.find(key);
    SeenFile* entry = found == seen_.end() ? nullptr : &found->second;
    if (examine_file(drive_id, folder, drive_fd, file.index, key, entry, marks)) ++recorded;
  }
  if (recorded == 0) return;
  const AppState& state = *state_;
  local_watcher_log(state.root, line({"catch_up driveId=", drive_id, " recorded=", std::to_string(recorded)}));
  (void)activity_log_ensure(state.root);
  if (state.services->record_activity) {
    state.services->record_activity(
        state.root, std::string(kCatchUpActivity),
        nlohmann::json{{"driveId", drive_id}, {"driveName", drive_name}, {"recorded", recorded}});
  }
}


void LocalWatcher::forget_ignored_files_gone(std::string_view drive_id) {
  key_.set_drive(drive_id);
  const std::string_view prefix = key_.key("");
  for (auto it = seen_.begin(); it != seen_.end();) {
    const bool gone =
        it->second.ignored && it->second.listed_in_walk != walks_.full && std::string_view(it->first).starts_with(prefix);
    it = gone ? seen_.erase(it) : std::next(it);
  }
}

void LocalWatcher::forget_drive_files(std::string_view drive_id) {
  FileKeyBuffer prefix_buffer;
  prefix_buffer.set_drive(drive_id);
  const std::string_view prefix = prefix_buffer.key("");
  for (auto it = seen_.begin(); it != seen_.end();)
    it = std::string_view(it->first).starts_with(prefix) ? seen_.erase(it) : std::next(it);
}

SeenFile& LocalWatcher::remember(std::string_view file_key, SeenFile* entry, int64_t modified_ns) {
  if (entry == nullptr) entry = &seen_.try_emplace(std::string(file_key)).first->second;
  *entry = SeenFile{};
  entry->modified_ns = modified_ns;
  return *entry;
}

void LocalWatcher::look_again_next_turn(DriveMarks* marks, std::string_view relative_key) {
  if (marks == nullptr) return;  // the full walk looks at every file anyway
  const size_t slash = relative_key.rfind('/');
  marks->marks->mark_folder_again(slash == std::string_view::npos ? std::string_view() : relative_key.substr(0, slash));
}

bool LocalWatcher::examine_file(std::string_view drive_id, const fs::path& folder, int drive_fd, size_t index,
                                std::string_view file_key, SeenFile* entry, DriveMarks* marks) {
  const AppState& state = *state_;
  const fs::path& data_root = state.root;
  const std::string_view raw = scan_.key(index);
  const ScannedFile scanned = scan_.files[index];
  const int64_t seen_mtime = scanned.modified_ns;  // M
  // A save looked at again (not a new change) keeps its retry state until it ends.
  const bool again = entry != nullptr && entry->modified_ns == seen_mtime && entry->retry != SeenRetry::none;
  const SeenRetry retry = again ? entry->retry : SeenRetry::none;
  const uint8_t failures = again ? entry->capture_failures : 0;

  const auto pass_over = [&] {
    SeenFile& ignored = remember(file_key, entry, seen_mtime);
    ignored.ignored = true;
    ignored.listed_in_walk = walks_.full;
  };
  // The key of the name's bytes: a name that is not UTF-8 has its bytes escaped, so
  // two such names keep two histories; the file itself is reached by the raw name.
  auto key = history::FileKey::from_disk_name(raw);
  if (!key.ok()) {
    if (!local_watcher_ignore(readable_name(raw))) refuse_name(drive_id, raw, key.error());
    pass_over();
    return false;
  }
  const std::string& rel = key->str();
  if (local_watcher_ignore(rel)) {
    pass_over();
    return false;
  }
  // The path names the file for the rules that go by names; it is never opened.
  const fs::path path = folder / fs::path(std::string(raw));
  if (local_watcher_skips_path(state, path)) {
    look_again_next_turn(marks, raw);
    return false;
  }
  // The file's folder, opened beneath the drive folder without following a link: the
  // settle wait, the read and the capture all look at the file in this folder.
  IoResult<BeneathEntry> place = open_parent_beneath(drive_fd, raw);
  if (!place.ok()) {
    local_watcher_log(data_root, line({"driveId=", drive_id, " file=", rel,
                                       refused_beneath(place.error()) ? " 링크를 거치는 경로 → 캡처 스킵"
                                                                      : " 쓰기 미안정 → 캡처 스킵(재시도 대기)"}));
    look_again_next_turn(marks, raw);
    return false;
  }
  const int folder_fd = place->folder.get();
  const std::string& name = place->name;

  // The gate's refusal was for a content that settled already: when the file is
  // still exactly that, it needs no new settle wait.
  std::optional<FileObservation> settled;
  if (retry == SeenRetry::gate_interval) {
    std::optional<FileObservation> now = observe_regular_file_in(folder_fd, name);
    if (now && now->modified_ns == seen_mtime && now->size_bytes == scanned.size_bytes && now->inode == scanned.inode)
      settled = now;
  }
  if (!settled) settled = write_stability_wait_in(folder_fd, name, *clock_);
  if (stopping()) return false;
  if (!settled) {
    local_watcher_log(data_root, line({"driveId=", drive_id, " file=", rel, " 쓰기 미안정 → 캡처 스킵(재시도 대기)"}));
    look_again_next_turn(marks, raw);
    return false;
  }
  const uint64_t size = settled->size_bytes;       // S
  const int64_t settled_mtime = settled->modified_ns;  // T

  std::unique_lock<std::mutex> capture_lock = guard_.lock_capture();
  const uint64_t fingerprint = unix_ms_of_ns(settled_mtime);  // F: the settled file's time in ms
  const NewestVersion newest = newest_version(state, drive_id, *key);
  SnapshotGateInput gate;
  gate.now_ms = unix_ms_from(clock_->wall_now());
  gate.last_version_ms = newest.time_ms;
  gate.previous_size_bytes = newest.size_bytes;
  gate.new_size_bytes = size;
  if (fingerprint != 0) gate.fingerprint = fingerprint;
  gate.memory = guard_.gate_memory(file_key).value_or(SnapshotGateMemory{});
  const SnapshotGateVerdict verdict = snapshot_gate(data_root, gate);
  if (verdict != SnapshotGateVerdict::pass) {
    local_watcher_log(data_root, line({"gate_skip driveId=", drive_id, " file=", rel,
                                       " reason=", snapshot_gate_reason_text(verdict)}));
    SeenFile& remembered = remember(file_key, entry, settled_mtime);
    const bool captured_already =
        gate.memory.present && gate.memory.fingerprint == fingerprint && gate.memory.size_bytes == size;
    // A newest version dated after now (the clock was put back) counts as 0 ms ago
    // until the clock catches up, which waiting a few turns does not bring about.
    const bool interval_can_pass = gate.last_version_ms && gate.now_ms >= *gate.last_version_ms;
    if (verdict == SnapshotGateVerdict::min_interval && !captured_already && interval_can_pass) {
      // Not forgotten: the same content is put to the gate again at the next turns.
      remembered.retry = SeenRetry::gate_interval;
      look_again_next_turn(marks, raw);
    }
    return false;
  }

  (void)history::history_index_ensure(data_root);
  if (options_.before_read_for_testing) options_.before_read_for_testing(raw);

  const auto changed_while_read = [&] {
    local_watcher_log(data_root, line({"driveId=", drive_id, " file=", rel, " 읽기 중 파일 변경 → 캡처 스킵(재시도 대기)"}));
    look_again_next_turn(marks, raw);
  };
  // The settled file, opened in its folder without following a link; only the file
  // that settled (the same device, inode, size and time) is read, here or by the capture.
  UniqueFd file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  const int open_errno = file.valid() ? 0 : errno;
  std::optional<std::string> content;
  bool read_failed = size > kLocalWatcherReadCap;
  if (!file.valid()) {
    if (open_errno == ELOOP || open_errno == ENXIO) {
      // Replaced by a link or a socket since it settled: never read, never captured.
      remember(file_key, entry, seen_mtime);
      return false;
    }
    read_failed = true;
  } else {
    const std::optional<FileObservation> opened = observe_open_file(file.get());
    if (!opened) {
      // Replaced by a FIFO or a device since it settled: never read, never captured.
      remember(file_key, entry, seen_mtime);
      return false;
    }
    if (*opened != *settled) {
      changed_while_read();
      return false;
    }
  }
  if (file.valid() && !read_failed) {
    IoResult<std::string> read = read_open_file_capped(file.get(), kLocalWatcherReadCap);
    if (read.ok()) {
      const std::optional<FileObservation> after = observe_open_file(file.get());
      if (!after || after->size_bytes != read.value().size() || after->modified_ns != settled_mtime) {
        changed_while_read();
        return false;
      }
      content = std::move(read).value();
    } else {
      read_failed = true;
    }
  }
  if (read_failed) {
    local_watcher_log(data_root, line({"driveId=", drive_id, " file=", rel, " fs::read 실패(권한 또는 샌드박스)"}));
  }
  // The name must still lead to that file: a folder on its way swapped for a link (or
  // the file moved) since it was opened leaves nothing captured under the name.
  if (!still_at_its_name(drive_fd, raw, *settled)) {
    changed_while_read();
    return false;
  }

  const OpenCopyClassification target = open_copy_classify(state, drive_id, rel, path);
  if (target.claimed) {
    IoResult<bool> initial = history::open_context_note_write(state, path);
    if (initial.ok() && initial.value()) {
      guard_.remember_gate(file_key, SnapshotGateMemory{true, fingerprint, size});
      local_watcher_log(data_root, line({"skip_initial_materialization driveId=", target.drive_id,
                                         " fileName=", target.file_name}));
      remember(file_key, entry, settled_mtime);
      return false;
    }
  }
  if (save_conflict_holds(state, target)) {
    report_turn_save_conflict(state, target);
    look_again_next_turn(marks, raw);
    return false;
  }

  if (!turn_pools_) turn_pools_ = history::load_history_storage_pools_config(data_root);
  capture::RecordVersionRequest request;
  request.drive_id = target.drive_id;
  request.file_name = target.file_name;
  request.reason = "auto_saved";
  if (content) {
    request.content = std::move(content);
  } else if (file.valid()) {
    request.source_fd = file.get();  // the capture reads the file opened and checked here
  } else {
    request.source_path = place->path();  // not opened: the capture meets the same refusal
  }
  request.pools_config = turn_pools_;
  request.record_nothing_if_store_fails = true;  // a failed save stays pending, unrecorded
  IoResult<capture::RecordedCheckpoint> recorded = options_.capture(state, request);
  SeenFile& remembered = remember(file_key, entry, seen_mtime);
  if (!recorded.ok()) {
    const IoError& error = recorded.error();
    local_watcher_log(data_root, line({"create_checkpoint 실패 driveId=", target.drive_id,
                                       " fileName=", target.file_name, " err=", error.message}));
    // A file the watcher cannot read got no version: the user hears of it once per change.
    bool reported = false;
    if (read_failed) {
      if (auto unreadable = capture::capture_source_unreadable(path)) {
        report_unreadable(target.drive_id, target.file_name, io_error_code(*unreadable));
        reported = true;
      }
    }
    if (capture_error_is_transient(error)) {
      // Pending until it is recorded: reported once per change, tried again forever.
      if (failures == 0 && !reported) report_unreadable(target.drive_id, target.file_name, io_error_code(error));
      remembered.retry = SeenRetry::capture;
      remembered.capture_failures = static_cast<uint8_t>(failures == UINT8_MAX ? failures : failures + 1);
      remembered.retry_due_ms = steady_ms(*clock_) + capture_retry_delay(remembered.capture_failures).count();
      look_again_next_turn(marks, raw);
    }
    return false;
  }
  const capture::RecordedCheckpoint& checkpoint = recorded.value();
  const std::string& version_id = checkpoint.item.id;
  if (target.claimed) (void)history::open_context_touch(state, version_id);
  guard_.remember_gate(file_key, SnapshotGateMemory{true, fingerprint, size});
  (void)activity_log_ensure(data_root);
  if (state.services->record_activity) {
    state.services->record_activity(data_root, "history.auto_saved",
                                    nlohmann::json{{"driveId", target.drive_id},
                                                   {"fileName", target.file_name},
                                                   {"reason", "auto_saved"},
                                                   {"historyEventId", version_id}});
  }
  // A new version would go on to the cloud history here; this program has no cloud
  // history client yet.
  local_watcher_log(data_root, line({"history_ok driveId=", target.drive_id, " fileName=", target.file_name,
                                     " historyId=", version_id}));
  return checkpoint.is_new;
}

void LocalWatcher::report_unreadable(std::string_view drive_id, std::string_view file_name, std::string_view code) {
  const AppState& state = *state_;
  local_watcher_log(state.root, line({"unreadable driveId=", drive_id, " fileName=", file_name, " code=", code}));
  (void)activity_log_ensure(state.root);
  if (state.services->record_activity) {
    state.services->record_activity(state.root, std::string(capture::kCaptureStoreFailedActivity),
                                    nlohmann::json{{"driveId", drive_id}, {"fileName", file_name}, {"code", code}});
  }
}

void LocalWatcher::report_folder_changed(std::string_view drive_id, std::string_view folder,
                                         std::string_view drive_name) {
  if (!folder_changed_reported_.emplace(drive_id).second) return;
  const AppState& state = *state_;
  std::cerr << kLogPrefix << "folder_changed driveId=" << drive_id << " path=" << folder << "\n";
  local_watcher_log(state.root, line({"folder_changed driveId=", drive_id, " path=", folder,
                                      " 드라이브 폴더가 바뀜 → 캡처 중지(폴더 다시 선택 필요)"}));
  (void)activity_log_ensure(state.root);
  if (state.services->record_activity) {
    state.services->record_activity(state.root, std::string(kDriveFolderChangedActivity),
                                    nlohmann::json{{"driveId", drive_id}, {"driveName", drive_name}, {"path", folder}});
  }
}

void LocalWatcher::refuse_name(std::string_view drive_id, std::string_view raw, std::string_view code) {
  const AppState& state = *state_;
  const std::string name = readable_name(raw);
  std::cerr << kLogPrefix << "name_refused driveId=" << drive_id << " file=" << name << " code=" << code << "\n";
  local_watcher_log(state.root, line({"name_refused driveId=", drive_id, " file=", name, " code=", code}));
  (void)activity_log_ensure(state.root);
  if (state.services->record_activity) {
    state.services->record_activity(state.root, std::string(kNameRefusedActivity),
                                    nlohmann::json{{"driveId", drive_id}, {"fileName", name}, {"code", code}});
  }
}

}  // namespace kelvo::watch
