#include "watch/local_watcher.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
#include "capture/unsynced_captures.h"
#include "drives/drive_folder.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "history/opened_copies/open_context.h"
#include "watch/capture_retry.h"
#include "watch/ignore_rules.h"
#include "watch/local_watcher_internal.h"
#include "watch/marked_folder_scan.h"
#include "watch/orphan_histories.h"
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

using internal::line;
using internal::NewestVersion;
using internal::newest_version;
using internal::refused_beneath;
using internal::steady_ms;
using internal::unix_ms_of_ns;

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

namespace internal {

std::string line(std::initializer_list<std::string_view> parts) {
  std::string text(kLogPrefix);
  for (std::string_view part : parts) text.append(part);
  return text;
}

int64_t steady_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now().time_since_epoch()).count();
}

bool refused_beneath(const IoError& error) {
  return error.kind == IoErrorKind::invalid_input && error.message == kBeneathRefused;
}

NewestVersion newest_version(const AppState& state, std::string_view drive_id, const history::FileKey& key) {
  NewestVersion newest;
  // A file with no history (every file of a burst of new ones) is told by a look at
  // the document's paths, without opening anything.
  if (history::local_history_surely_absent(state.root, drive_id, key.str())) return newest;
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

}  // namespace internal

LocalWatcher::LocalWatcher(std::shared_ptr<const AppState> state, LocalWatcherOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  batch_turns_ = !options_.capture;
  if (!options_.capture) options_.capture = capture::record_local_version;
  if (!options_.free_space) options_.free_space = statvfs_free_bytes;
  clock_ = std::make_unique<StoppableClock>(state_->services->clock, stop_);
  progress_ = state_->services->find<CaptureProgress>();
}

LocalWatcher::~LocalWatcher() = default;

std::optional<SeenFile> LocalWatcher::seen(std::string_view file_key) const {
  auto it = seen_.find(file_key);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

void LocalWatcher::run_cycle() {
  ++cycle_;
  backlog_ = false;
  if (stopping()) return;
  const AppState& state = *state_;
  // Captures an unclean end cut short are checked before anything is caught up: a
  // version whose content never reached the disk goes, and the catch-up records its
  // file again.
  if (cycle_ == 1) capture::recover_unsynced_captures(state);
  // Space given back on the data volume: the saves a full disk held back go at once.
  const std::optional<uint64_t> free_bytes = options_.free_space(state.root);
  // A rise smaller than kFreeSpaceRiseBytes is the churn of a busy disk, not space given
  // back: the back-off alone retries then.
  space_rose_ = free_bytes && free_bytes_ && *free_bytes >= *free_bytes_ + kFreeSpaceRiseBytes;
  if (free_bytes) free_bytes_ = free_bytes;
  local_watcher_isolated_pass(state, guard_, isolated_, clock_.get(), options_.capture);
  IoResult<std::vector<Drive>> drives = load_drives(state.root);
  if (!drives.ok()) return;
  const auto watchable = [&](std::string_view id) {
    return std::any_of(drives.value().begin(), drives.value().end(),
                       [&](const Drive& d) { return d.id == id && drive_is_watchable_local(d); });
  };
  // A drive no longer watchable catches up again once it is (mounted again).
  for (auto it = caught_up_.begin(); it != caught_up_.end();)
    it = watchable(*it) ? std::next(it) : caught_up_.erase(it);
  // Nor does it wait for anything meanwhile.
  if (progress_) {
    for (const std::string& id : progress_->looked_drives())
      if (!watchable(id)) progress_->drop_drive(id);
  }
  // Change marks of drives no longer watched are given up (their watches end).
  for (auto it = marks_.begin(); it != marks_.end();) it = watchable(it->first) ? std::next(it) : marks_.erase(it);
  for (const Drive& drive : drives.value()) {
    if (stopping()) return;
    if (!drive_is_watchable_local(drive)) continue;
    const std::string& folder = *drive.local_mount_path;
    run_turn(drive.id, folder, drive.name);
  }
  // Every drive has been looked at since the start.
  if (progress_) progress_->set_looked();
  announce_progress();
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
    scanned_marks_.clear();
    for (const FolderMark& mark : changes.folders)
      scanned_marks_.emplace_back(std::string(mark.relative_folder), mark.whole_subtree);
    if (scan_marked_folders_at(drive_fd, changes.folders, scan_).ok()) {
      ++walks_.marked;
      return ScanKind::marked;
    }
    // The full walk meets the same folder and reports it.
  }
  scanned_marks_.clear();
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
  // A drive whose folder cannot be looked at has nothing known to wait for.
  const auto unreachable = [&] {
    if (!progress_) return;
    progress_->set_unreachable(drive_id);
    announce_progress();
  };
  if (!fs::is_directory(root, ec)) {
    local_watcher_log(state.root, line({"driveId=", drive_id, " path=", folder, " 존재안함 또는 디렉터리 아님"}));
    unreachable();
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
    unreachable();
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
  // A drive's catch-up begins with a whole walk and lasts until every file it found
  // has been captured.
  const bool catch_up_begins = !caught_up_.contains(drive_id) && !catching_up_.contains(drive_id);
  const ScanKind scanned = scan_drive(drive_id, folder, drive_fd, marks, catch_up_begins);
  if (scanned == ScanKind::nothing) return;

  turn_pools_.reset();
  key_.set_drive(drive_id);
  ++scan_serial_;
  if (catch_up_begins) {
    forget_drive_files(drive_id);  // what it saw before the drive went away is stale
    if (auto looked = looked_.find(drive_id); looked != looked_.end()) looked_.erase(looked);
    catching_up_.insert_or_assign(std::string(drive_id), 0);
    // The histories whose file went while the watcher was not looking: listed once.
    std::set<std::string>& orphans = orphans_[std::string(drive_id)];
    orphans.clear();
    if (auto checked = DriveId::from_arg(drive_id); checked.ok()) {
      if (auto listed = file_identity_orphan_candidates(state, *checked, kOrphanListingMax); listed.ok())
        for (const OrphanFileHistory& orphan : *listed) orphans.insert(orphan.file_name);
    }
  }
  const bool catching_up = catching_up_.contains(drive_id);
  // The open context and the registry are read once for the scan's files, not once a
  // file (a first walk lists 100 000 files a turn).
  const SkipPathRules skip_rules = local_watcher_skip_rules(state);
  std::vector<TurnFile> files;
  uint64_t backing_off = 0;             // failed captures waiting for their retry
  uint64_t unreadable_backing_off = 0;  // unreadable files waiting to be read again
  for (size_t i = 0; i < scan_.size(); ++i) {
    if (stopping()) return;
    const ScannedFile& file = scan_.files[i];
    const std::string_view key = key_.key(scan_.key(i));
    auto found = seen_.find(key);
    SeenFile* entry = found == seen_.end() ? nullptr : &found->second;
    if (entry) entry->listed_in_scan = scan_serial_;
    TurnFile turn_file{.index = i, .group = CaptureGroup::known, .modified_ns = file.modified_ns};
    if (entry == nullptr) {
      // First seen: its age decides its turn, never whether it gets its version. The
      // newest version is read once here; an old file the history has is passed over.
      const bool young = young_enough(file.modified_ns, clock_->wall_now());
      turn_file.group = CaptureGroup::new_file;
      if (!young || catching_up) {
        const std::optional<NewestVersion> newest = newest_version_of_disk_name(*state_, drive_id, scan_.key(i));
        const bool has_history = newest && newest->time_ms.has_value();
        if (!young && newest && !differs_from_newest(*newest, file)) {
          remember(key, nullptr, file.modified_ns);
          continue;
        }
        if (has_history) turn_file.group = CaptureGroup::with_history;
        turn_file.catch_up = !young && catching_up;
      }
    } else if (entry->retry == SeenRetry::budget) {
      // Left by an earlier turn's budget: never passed over, whatever its time now.
      turn_file.group = static_cast<CaptureGroup>(entry->waiting_group);
      turn_file.catch_up = entry->waiting_catch_up;
      if (file.modified_ns == entry->modified_ns) turn_file.retry = SeenRetry::budget;
    } else if (entry->ignored) {
      entry->listed_in_walk = walks_.full;
      continue;
    } else if (file.modified_ns < entry->modified_ns) {
      remember(key, entry, file.modified_ns);
      continue;
    } else if (file.modified_ns == entry->modified_ns) {
      if (entry->retry == SeenRetry::none) continue;
      const bool backs_off = entry->retry == SeenRetry::capture || entry->retry == SeenRetry::unreadable;
      if (backs_off && steady_ms(*clock_) < entry->retry_due_ms && !space_rose_) {
        look_again_next_turn(marks, scan_.key(i));
        ++(entry->retry == SeenRetry::unreadable ? unreadable_backing_off : backing_off);
        continue;
      }
      // A save looked at again (not a new change) keeps its retry state until it ends.
      turn_file.retry = entry->retry;
      turn_file.failures = entry->capture_failures;
    }
    if (!wanted_for_capture(drive_id, root, i, key, entry, marks, skip_rules)) continue;
    files.push_back(turn_file);
  }
  const bool new_files = std::any_of(files.begin(), files.end(), [](const TurnFile& f) {
    return f.group != CaptureGroup::known;
  });
  follow_gone_files(drive_id, drive_fd, scanned, new_files);
  // A new file takes over a history only when the drive has exactly one orphan (the
  // relink's rule), and no capture of the turn can make a second one: looked at once
  // here, so that the captures of a drive with several orphans never stop their batch
  // for a relink that cannot happen.
  std::vector<std::string> relink_candidates;
  const std::set<std::string>& orphans = orphans_[std::string(drive_id)];
  if (new_files && !orphans.empty()) {
    if (auto checked = DriveId::from_arg(drive_id); checked.ok()) {
      const std::vector<std::string> names(orphans.begin(), orphans.end());
      auto valid = file_identity_orphans_among(state, *checked, names, 2);
      if (valid.ok() && valid->size() == 1) relink_candidates.push_back(valid->front().file_name);
    }
  }
  turn_orphans_ = std::make_shared<const std::vector<std::string>>(std::move(relink_candidates));
  // What the drive still has to record, before any of it is: the pages say so at once.
  turn_progress_ = DriveCaptureProgress{
      .failed = backing_off, .unreadable = unreadable_backing_off, .catching_up = catching_up};
  for (const TurnFile& file : files) {
    if (file.retry == SeenRetry::capture) {
      ++turn_progress_.failed;
    } else if (file.retry == SeenRetry::unreadable) {
      ++turn_progress_.unreadable;
    } else if (file.retry != SeenRetry::gate_interval) {
      ++turn_progress_.waiting;
      if (file.group == CaptureGroup::new_file) ++turn_progress_.waiting_new;
    }
  }
  publish_progress(drive_id);
  announce_progress();
  // The turn's order. Of a burst larger than a turn can take, only the first
  // turn_settle_max are looked at; the others wait for the next turns.
  std::stable_sort(files.begin(), files.end(), capture_order);
  std::vector<TurnFile> waiting;
  const size_t settle_max = std::max<size_t>(1, options_.turn_settle_max);
  if (files.size() > settle_max) {
    waiting.assign(std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(settle_max)),
                   std::make_move_iterator(files.end()));
    files.resize(settle_max);
    for (const TurnFile& file : waiting) look_again_next_turn(marks, scan_.key(file.index));
  }
  note_looked_files(drive_id, files, waiting);
  // The window looks at them folder after folder, as the walk listed them.
  std::sort(files.begin(), files.end(), [](const TurnFile& a, const TurnFile& b) { return a.index < b.index; });
  // A write to a file the watcher recorded before (the user saving while a burst is
  // captured), seen from here on, ends the turn's captures: it is recorded at the next
  // turn, first.
  // A turn that follows a stopped one never stops itself: it runs to its budget, with
  // the edited file first, so writes to many recorded files cannot keep every turn at
  // no capture.
  const auto yielded_before = drives_whose_turn_yielded_.find(drive_id);
  previous_turn_yielded_ = yielded_before != drives_whose_turn_yielded_.end();
  if (previous_turn_yielded_) drives_whose_turn_yielded_.erase(yielded_before);
  turn_yields_.store(false);
  if (options_.after_listing_for_testing) options_.after_listing_for_testing(drive_id);
  settle_window(drive_id, drive_fd, marks, files);
  if (stopping()) return;
  const uint64_t recorded = capture_turn_files(drive_id, root, drive_fd, marks, files);
  if (stopping()) return;
  if (turn_yields_.load()) drives_whose_turn_yielded_.emplace(drive_id);
  // The edit that ended the turn is recorded at once, even when the turn left nothing.
  if (turn_yields_.load()) backlog_ = true;
  if (!waiting.empty()) {
    backlog_ = true;
    files.insert(files.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  }
  if (catching_up) {
    uint64_t& total = catching_up_.find(drive_id)->second;
    total += recorded;
    const bool left_over = std::any_of(files.begin(), files.end(), [](const TurnFile& f) { return f.catch_up; });
    if (!left_over) {
      report_catch_up(drive_id, drive_name, total);
      catching_up_.erase(catching_up_.find(drive_id));
      caught_up_.emplace(drive_id);
    }
  }
  turn_progress_.catching_up = catching_up_.contains(drive_id);
  publish_progress(drive_id);
  announce_progress();
  if (scanned == ScanKind::full && cycle_ % kTurnStartEvery == 1) forget_ignored_files_gone(drive_id);
}

void LocalWatcher::count_outcome(const TurnFile& file, const CaptureOutcome& outcome) {
  using Kind = CaptureOutcome::Kind;
  DriveCaptureProgress& counts = turn_progress_;
  const bool is_new = file.group == CaptureGroup::new_file;
  const auto less = [](uint64_t& n) { n -= n != 0; };
  if (file.retry == SeenRetry::capture) {
    less(counts.failed);
  } else if (file.retry == SeenRetry::unreadable) {
    less(counts.unreadable);
  } else if (file.retry != SeenRetry::gate_interval) {
    less(counts.waiting);
    if (is_new) less(counts.waiting_new);
  }
  if (outcome.kind == Kind::pending) {
    ++counts.failed;
  } else if (outcome.kind == Kind::unreadable) {
    ++counts.unreadable;
  } else if (outcome.kind == Kind::look_again) {
    ++counts.waiting;
    if (is_new) ++counts.waiting_new;
  }
}

void LocalWatcher::publish_progress(std::string_view drive_id) {
  if (progress_) progress_->set_drive(drive_id, turn_progress_);
}

void LocalWatcher::announce_progress() {
  if (progress_ && progress_->take_changed()) announce_capture_progress(*state_->services);
}

bool LocalWatcher::capture_order(const TurnFile& a, const TurnFile& b) {
  if (a.group != b.group) return a.group < b.group;
  return a.modified_ns < b.modified_ns;
}

void LocalWatcher::report_catch_up(std::string_view drive_id, std::string_view drive_name, uint64_t recorded) {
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
  if (entry == nullptr) entry = &seen_.try_emplace(std::pmr::string(file_key, seen_.get_allocator())).first->second;
  *entry = SeenFile{};
  entry->modified_ns = modified_ns;
  entry->listed_in_scan = scan_serial_;
  return *entry;
}

void LocalWatcher::look_again_next_turn(DriveMarks* marks, std::string_view relative_key) {
  if (marks == nullptr) return;  // the full walk looks at every file anyway
  const size_t slash = relative_key.rfind('/');
  marks->marks->mark_folder_again(slash == std::string_view::npos ? std::string_view() : relative_key.substr(0, slash));
}

bool LocalWatcher::wanted_for_capture(std::string_view drive_id, const fs::path& folder, size_t index,
                                      std::string_view file_key, SeenFile* entry, DriveMarks* marks,
                                      const SkipPathRules& rules) {
  const std::string_view raw = scan_.key(index);
  const int64_t seen_mtime = scan_.files[index].modified_ns;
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
  if (local_watcher_ignore(key->str())) {
    pass_over();
    return false;
  }
  // The path names the file for the rules that go by names; it is never opened.
  if (local_watcher_skips_path(*state_, rules, folder / fs::path(std::string(raw)))) {
    look_again_next_turn(marks, raw);
    return false;
  }
  return true;
}

void LocalWatcher::note_looked_files(std::string_view drive_id, std::vector<TurnFile>& files,
                                     const std::vector<TurnFile>& waiting) {
  auto found = looked_.find(drive_id);
  LookedFiles earlier = found == looked_.end() ? LookedFiles{} : std::move(found->second);
  const int64_t now_ms = steady_ms(*clock_);
  const int64_t span_ms = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(kWriteStabilityPoll).count();
  const auto same = [](const LookedFile& look, const ScannedFile& scanned) {
    return look.modified_ns == scanned.modified_ns && look.size_bytes == scanned.size_bytes &&
           look.inode == scanned.inode;
  };
  if (!earlier.empty()) {
    for (TurnFile& file : files) {
      auto look = earlier.find(scan_.key(file.index));
      file.looked_unchanged =
          look != earlier.end() && same(look->second, scan_.files[file.index]) && now_ms - look->second.at_ms >= span_ms;
    }
  }
  LookedFiles left;
  left.reserve(waiting.size());
  for (const TurnFile& file : waiting) {
    const ScannedFile& scanned = scan_.files[file.index];
    const std::string_view key = scan_.key(file.index);
    // Unchanged since an earlier turn: the time of the first of the equal looks stays.
    auto look = earlier.find(key);
    const int64_t at_ms = look != earlier.end() && same(look->second, scanned) ? look->second.at_ms : now_ms;
    left.try_emplace(std::string(key), LookedFile{scanned.modified_ns, scanned.size_bytes, scanned.inode, at_ms});
  }
  if (left.empty()) {
    if (found != looked_.end()) looked_.erase(found);
  } else {
    looked_.insert_or_assign(std::string(drive_id), std::move(left));
  }
}

void LocalWatcher::settle_window(std::string_view drive_id, int drive_fd, DriveMarks* marks,
                                 std::vector<TurnFile>& files) {
  if (files.empty()) return;
  const AppState& state = *state_;
  // One look at every file. The files come in walk order, folder after folder, so each
  // folder is opened once a look, beneath the drive folder and through no link.
  std::vector<char> unreachable(files.size(), 0);
  const auto look = [&](std::vector<std::optional<FileObservation>>& out, bool only_unsettled) {
    std::string_view open_parent;
    IoResult<BeneathEntry> place = failure(IoError::with_message(IoErrorKind::not_found, "none"));
    bool have_place = false;
    for (size_t n = 0; n < files.size(); ++n) {
      if (stopping()) return;
      if (unreachable[n] || (only_unsettled && !out[n])) continue;
      const std::string_view raw = scan_.key(files[n].index);
      const size_t slash = raw.rfind('/');
      const std::string_view parent = slash == std::string_view::npos ? std::string_view() : raw.substr(0, slash);
      if (!have_place || parent != open_parent) {
        place = open_parent_beneath(drive_fd, raw);
        open_parent = parent;
        have_place = true;
      }
      if (!place.ok()) {
        unreachable[n] = 1;
        out[n].reset();
        if (refused_beneath(place.error())) {
          const auto key = history::FileKey::from_disk_name(raw);
          local_watcher_log(state.root, line({"driveId=", drive_id, " file=", key.ok() ? key->str() : readable_name(raw),
                                              " 링크를 거치는 경로 → 캡처 스킵"}));
        }
        continue;
      }
      const std::string_view name = slash == std::string_view::npos ? raw : raw.substr(slash + 1);
      out[n] = observe_regular_file_in(place->folder.get(), name);
    }
  };
  // The writes to the turn's own files told so far came before the first look, which
  // holds them: the window judges those files by it, and their writes end no turn. So
  // they are read right before it; a write told later (during the look or after it) is
  // read by the window's looks for edits and ends the turn as any edit does. The writes
  // to other recorded files are told as always.
  {
    std::set<std::string_view> listed;
    for (const TurnFile& file : files) listed.insert(scan_.key(file.index));
    look_for_edits(drive_id, marks, &listed);
  }
  std::vector<std::optional<FileObservation>> first(files.size());
  look(first, false);
  if (options_.after_first_look_for_testing) options_.after_first_look_for_testing(drive_id);
  // A save the gate refused for its minimum interval, or one an earlier turn's budget
  // left, settled already: when the file is still exactly what the scan saw, it needs
  // no new window.
  bool window_needed = false;
  for (size_t n = 0; n < files.size(); ++n) {
    TurnFile& file = files[n];
    const ScannedFile& scanned = scan_.files[file.index];
    const std::optional<FileObservation>& now = first[n];
    const bool settled_before =
        file.retry == SeenRetry::gate_interval || file.retry == SeenRetry::budget || file.looked_unchanged;
    if (settled_before && now && now->modified_ns == scanned.modified_ns &&
        now->size_bytes == scanned.size_bytes && now->inode == scanned.inode) {
      file.settled = now;
      first[n].reset();  // not looked at again
    } else if (now) {
      window_needed = true;
    }
  }
  if (!window_needed || stopping()) return;
  // Three equal looks, 500 ms apart: the writes have settled.
  std::vector<std::optional<FileObservation>> later = first;
  for (int round = 0; round < 2; ++round) {
    clock_->sleep_for(kWriteStabilityPoll);
    if (stopping()) return;
    // An edit of a recorded file made meanwhile: this turn starts no capture.
    look_for_edits(drive_id, marks);
    std::vector<std::optional<FileObservation>> now = later;
    look(now, true);
    for (size_t n = 0; n < files.size(); ++n)
      if (later[n] && (!now[n] || *now[n] != *later[n])) later[n].reset();
  }
  for (size_t n = 0; n < files.size(); ++n)
    if (later[n]) files[n].settled = later[n];
}

void LocalWatcher::look_for_edits(std::string_view drive_id, DriveMarks* marks,
                                  const std::set<std::string_view>* listed_now) {
  if (marks == nullptr || turn_yields_.load()) return;
  // The events are read (and their marks kept) even when this turn may not stop, so a
  // later look sees only what came after.
  const bool may_stop = !previous_turn_yielded_;
  const int64_t now_ms = steady_ms(*clock_);
  const int64_t span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kTurnYieldPerFile).count();
  std::erase_if(yielded_for_, [&](const auto& entry) { return now_ms - entry.second >= span_ms; });
  FileKeyBuffer keys;
  keys.set_drive(drive_id);
  std::string relative;
  std::string edited;
  std::string edited_relative;
  marks->marks->look_for_written_files([&](std::string_view folder, std::string_view name) {
    if (!may_stop || !edited.empty()) return;
    relative.assign(folder);
    if (!relative.empty()) relative.push_back('/');
    relative.append(name);
    if (listed_now != nullptr && listed_now->contains(relative)) return;
    const std::string_view key = keys.key(relative);
    auto found = seen_.find(key);
    if (found == seen_.end() || found->second.ignored || found->second.retry == SeenRetry::budget) return;
    // A file that stopped a turn within kTurnYieldPerFile (a log written at every
    // capture) does not hide another recorded file written in the same look.
    if (yielded_for_.contains(key)) return;
    edited = key;
    edited_relative = relative;
  });
  if (edited.empty()) return;
  yielded_for_.emplace(edited, now_ms);
  turn_yields_.store(true);
  local_watcher_log(state_->root, line({"turn_yields driveId=", drive_id, " file=", readable_name(edited_relative)}));
}

uint64_t LocalWatcher::capture_turn_files(std::string_view drive_id, const fs::path& folder, int drive_fd,
                                          DriveMarks* marks, std::vector<TurnFile>& files) {
  const AppState& state = *state_;
  // The files still being written are looked at again at the next turn.
  std::vector<TurnFile> settled;
  settled.reserve(files.size());
  for (TurnFile& file : files) {
    if (file.settled) {
      settled.push_back(std::move(file));
      continue;
    }
    const std::string_view raw = scan_.key(file.index);
    const auto key = history::FileKey::from_disk_name(raw);
    local_watcher_log(state.root, line({"driveId=", drive_id, " file=", key.ok() ? key->str() : readable_name(raw),
                                        " 쓰기 미안정 → 캡처 스킵(재시도 대기)"}));
    look_again_next_turn(marks, raw);
  }
  files.clear();
  if (settled.empty()) return 0;
  std::stable_sort(settled.begin(), settled.end(), capture_order);
  if (!pool_) pool_ = std::make_unique<CapturePool>(options_.capture_workers);
  if (!turn_pools_) turn_pools_ = history::load_history_storage_pools_config(state.root);
  (void)history::history_index_ensure(state.root);

  std::vector<CaptureOutcome> outcomes(settled.size());
  std::vector<PreparedCapture> prepared(settled.size());
  const int64_t deadline_ms =
      steady_ms(*clock_) + std::chrono::duration_cast<std::chrono::milliseconds>(kTurnCaptureBudget).count();
  size_t started = 0;
  {
    // The turn's captures and the opened-copy pass's stay apart.
    std::unique_lock<std::mutex> capture_lock = guard_.lock_capture();
    capture::CaptureBatch batch(state);
    {
      // The notice of unsynced captures names them all at once, before any is written.
      std::vector<capture::UnsyncedCaptureFile> names;
      names.reserve(settled.size());
      for (const TurnFile& file : settled)
        if (auto key = history::FileKey::from_disk_name(scan_.key(file.index)); key.ok())
          names.push_back({std::string(drive_id), key->str()});
      if (IoStatus announced = batch.announce(names); !announced.ok())
        local_watcher_log(state.root, line({"unsynced_captures 쓰기 실패 driveId=", drive_id,
                                            " err=", io_error_code(announced.error())}));
    }
    // The activity entries of the captures a flush cut wait until those captures are on
    // the disk: until the next flush (or the batch's end) returns.
    std::vector<std::pair<std::string, nlohmann::json>> cut_activity;
    const auto flush = [&] {
      // The counts before the batch's versions appear (its event refreshes the pages).
      publish_progress(drive_id);
      std::vector<std::pair<std::string, nlohmann::json>> cut_now = std::move(pending_activity_);
      pending_activity_ = std::move(cut_activity);
      if (IoStatus flushed = batch.flush(); !flushed.ok())
        local_watcher_log(state.root, line({"history_index 쓰기 실패 driveId=", drive_id,
                                            " err=", io_error_code(flushed.error())}));
      record_pending_activity();
      cut_activity = std::move(cut_now);
    };
    // The workers record what cannot relink alongside each other, under the history
    // index lock this thread holds for them (let go and taken again at each flush).
    if (batch_turns_) (void)batch.hold();
    // A new file is recorded only once every file with a history before it in the turn
    // is: the workers never let a burst of new files go ahead of a changed file.
    std::mutex older_mutex;
    std::condition_variable older_done;
    size_t older_left = static_cast<size_t>(std::count_if(
        settled.begin(), settled.end(), [](const TurnFile& f) { return f.group != CaptureGroup::new_file; }));
    const auto older_recorded = [&](size_t n) {
      if (settled[n].group == CaptureGroup::new_file) return;
      std::lock_guard<std::mutex> hold(older_mutex);
      if (--older_left == 0) older_done.notify_all();
    };
    started = pool_->run(
        settled.size(), 2 * pool_->workers(),
        [&](size_t n) {
          PreparedCapture& job = prepared[n];
          prepare_capture(drive_id, folder, drive_fd, settled[n], job);
          const bool alongside =
              job.to_record && batch_turns_ && capture::CaptureBatch::can_record_alongside(job.request);
          if (alongside) {
            if (settled[n].group == CaptureGroup::new_file) {
              std::unique_lock<std::mutex> hold(older_mutex);
              older_done.wait(hold, [&] { return older_left == 0; });
            }
            job.recorded.emplace(record_prepared(batch, job, true));
          }
          if (!job.to_record || alongside) older_recorded(n);
        },
        [&](size_t n) {
          PreparedCapture& job = prepared[n];
          if (job.to_record) {
            if (!job.recorded) {
              job.recorded.emplace(record_prepared(batch, job, false));
              older_recorded(n);
            }
            outcomes[n] = after_record(settled[n], job, *job.recorded);
          } else {
            outcomes[n] = job.outcome;
          }
          count_outcome(settled[n], outcomes[n]);
          job = PreparedCapture{};  // its bytes and descriptors go now
          if (batch.flush_due()) flush();
          look_for_edits(drive_id, marks);
        },
        [&] { return !stopping() && !turn_yields_.load() && steady_ms(*clock_) < deadline_ms; },
        // While the workers prepare and record the next files, the batch is flushed
        // only when it is due.
        [&] {
          if (batch.flush_due()) flush();
          look_for_edits(drive_id, marks);
        });
    publish_progress(drive_id);  // every outcome counted, before the batch's last versions appear
    if (IoStatus ended = batch.end(); !ended.ok())
      local_watcher_log(state.root, line({"history_index 쓰기 실패 driveId=", drive_id,
                                          " err=", io_error_code(ended.error())}));
    // Every capture of the batch is on the disk: the last cut's entries first.
    cut_activity.insert(cut_activity.end(), std::make_move_iterator(pending_activity_.begin()),
                        std::make_move_iterator(pending_activity_.end()));
    pending_activity_ = std::move(cut_activity);
    record_pending_activity();
  }
  uint64_t recorded_catch_up = 0;
  for (size_t n = 0; n < started; ++n) {
    apply_outcome(drive_id, marks, settled[n], outcomes[n]);
    if (outcomes[n].recorded_new && settled[n].catch_up) ++recorded_catch_up;
  }
  // What the budget left goes first at the next turn, after the short pause, trusted
  // as settled while it stays as it is.
  key_.set_drive(drive_id);
  for (size_t n = started; n < settled.size(); ++n) {
    const std::string_view raw = scan_.key(settled[n].index);
    const std::string_view file_key = key_.key(raw);
    auto found = seen_.find(file_key);
    SeenFile& waiting = remember(file_key, found == seen_.end() ? nullptr : &found->second,
                                 settled[n].settled->modified_ns);
    waiting.retry = SeenRetry::budget;
    waiting.waiting_group = static_cast<uint8_t>(settled[n].group);
    waiting.waiting_catch_up = settled[n].catch_up;
    look_again_next_turn(marks, raw);
    files.push_back(std::move(settled[n]));
  }
  if (!files.empty() && !stopping()) {
    backlog_ = true;
    local_watcher_log(state.root, line({"turn_budget driveId=", drive_id, " captured=", std::to_string(started),
                                        " waiting=", std::to_string(files.size())}));
  }
  return recorded_catch_up;
}

void LocalWatcher::report_unreadable(std::string_view drive_id, std::string_view file_name,
                                     std::string_view code) const {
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
