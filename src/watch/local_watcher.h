// The local watcher: notices saves in the folders of the user's local drives and
// records each settled save as an "auto_saved" version.
//
// One cycle (run_cycle) is: the opened-copy pass, then one turn per watchable local
// drive of the registry, in registry order. A turn looks at the drive folder's files
// (the whole walk, or with change marks only the folders inotify reported) and keeps
// the files whose modification time grew since it last looked (a file first seen
// counts when it changed in the last 600 s, or, older, when it differs from its
// history's newest version or has none). Those files share one settle window: each is
// looked at three times, 500 ms apart, and those whose three looks agree have settled
// (the window lasts one second however many files it holds; a file still being written
// is looked at again at the next turn). The settled files are then captured in this
// order: files the watcher knew before (a change of a file with a history), then files
// first seen that have a history, then new files; each group oldest first. Captures
// run on a few workers (capture_pool.h; one file per job, so never two on one file),
// each asking the snapshot gate, reading the file (regular files only, up to 100 MiB;
// larger ones are captured from the descriptor it opened), classifying it against the
// open-version context, and recording the version or reporting the save conflict. A
// turn settles at most kTurnSettleMax files and starts no capture after
// kTurnCaptureBudget: the files not started are looked at again at the next turn, which
// follows at once (kLocalWatcherBacklogPause) instead of after the usual pause, so a
// burst of new files is taken in slices and a change of a known file made meanwhile
// goes first at the next slice. With change marks, a turn also stops starting
// captures as soon as inotify tells of a write to a file it already recorded (the user's
// edit during a burst need not wait for the slice's budget; kTurnYieldPerFile), and
// leaves the rest for the next turn likewise. A file a turn settled but had no time for, or one it
// listed past kTurnSettleMax and a later turn's scan and first look find exactly as it
// was (size, time and inode) at least the window's span later, has settled: it needs no
// new window. No file is ever dropped for its age or
// for waiting: the first-sight age limit decides the order, never whether a file gets
// its first version.
//
// Everything a turn looks at is reached from the drive folder it opens first
// (drives/drive_folder.h: checked to be the folder the drive was given; one that is not,
// moved or replaced by a link, is not looked at, and is reported once by an activity
// entry, kDriveFolderChangedActivity, until it opens as the drive's folder again). The
// walk reads that folder's descriptor; a file's folder is opened beneath it name by
// name without following a link (base/beneath_open.h), the settle window looks at the
// name in that folder, the file is opened there with O_NOFOLLOW and read only when the
// open file is the one that settled (device, inode, size and time), and after the read
// the name must still lead to that file without a link on the way. A file reached
// through a link is never read and records nothing. Every outcome ends in
// Logs/local_watcher.log; captures also in the activity log, through the services'
// activity recorder (events and the tray's slot go through the services too).
//
// Catch-up: a file first seen that changed more than 600 s ago is captured when the
// history does not have it (its size differs from its newest version's, it was
// modified after that version's time, or it has no history), whatever its age: saves
// made while the program was not running. Its newest version is read once, when the
// watcher first sees it. A drive's first turn of the watcher's life, and its first
// turn after it became watchable again (mounted, or listed again), walks the whole
// folder; once every file that catch-up found has been captured (over as many turns as
// the budget needs), one activity entry (kCatchUpActivity) says how many of the older
// files it recorded, when at least one.
//
// Beyond the plain rules: a save the gate refused for its minimum interval is looked
// at again at every turn and captured once the interval has passed (so the last save
// of a burst is never lost; not when the file's newest version is dated after now,
// the clock having been put back, since no wait of a few turns lets that pass); a
// capture that failed with a transient error (capture_retry.h: a full disk or quota, a
// busy file) records nothing and stays pending until it is recorded or the file
// changes: tried again after 4, 8, 16 s, ..., at most 5 minutes apart, and at once in
// the cycle that reads more free space on the data root's volume than the one before
// (read once per cycle); it is reported once per change by a
// kCaptureStoreFailedActivity entry {driveId, fileName, code}. Other failures are
// remembered until the file changes again. A file's history key is made from its
// name's bytes (FileKey::from_disk_name: every distinct name its own key, bytes that are
// not UTF-8 and names spelling escapes written with "%XX"); the file itself is reached by
// its name's bytes. A name that gets no key (one with a control character) is never
// captured: it is reported once, by a line on standard error and
// in the log and an activity entry (kNameRefusedActivity), and then passed over like an
// ignored file. A file whose content cannot be read (capture::capture_source_unreadable:
// no permission, replaced by a link) gets no version: a log line and an activity entry
// (capture::kCaptureStoreFailedActivity: {driveId, fileName, code}), once until it
// changes again.
//
// What the turns still have to record goes to the services' CaptureProgress when one is
// installed (capture_progress.h), for the pages and the tray: after a turn's scan the
// drive's files to capture (new or changed, those still being written and those an
// earlier turn's budget left included; of them, those without any version) and its
// captures that failed and wait for their retry; before each batch of captures is
// written, the same without the files it settled; after the turn, what it left. A save
// the gate holds back for its interval is not counted (its file has a version). A drive
// whose folder cannot be looked at, or no longer watched, waits for nothing; the end of
// the first cycle says every drive has been looked at. A change is announced once the
// counts are handed over (the event and a tray refresh; a batch's own timeline event
// refreshes the pages meanwhile).
//
// Time is the clock of the state's services (wall time for file ages and the gate,
// monotonic time for the warnings, back-offs and the turn's budget, its sleep for the
// settle window and walk retries). Not thread-safe: one thread runs the cycles
// (local_watcher_thread.h); a turn's capture workers touch only what a job is handed,
// the gate memory (its own mutex) and the logs, and have all finished when the turn
// returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/beneath_open.h"
#include "base/json.h"
#include "base/long_lived_pool.h"
#include "capture/capture_batch.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "watch/capture_pool.h"
#include "watch/capture_progress.h"
#include "watch/folder_change_marks.h"
#include "watch/folder_walk.h"
#include "watch/open_copy_watch.h"
#include "watch/seen_files.h"
#include "watch/stoppable_clock.h"
#include "watch/watch_capture_guard.h"
#include "watch/write_stability.h"

namespace kelvo::watch {

// The pause between the end of one cycle and the start of the next.
inline constexpr std::chrono::seconds kLocalWatcherPause{4};
// The pause after a cycle that left files it had no time to capture: none, the next
// cycle follows at once (each such cycle captures for its budget, so it never spins).
inline constexpr std::chrono::milliseconds kLocalWatcherBacklogPause{0};
// How long a turn starts captures after its settle window; the files not started by
// then wait for the next turn.
inline constexpr std::chrono::seconds kTurnCaptureBudget{3};
// A write to the same recorded file stops at most one turn in this span (a file written
// again and again, such as a log, would otherwise cut every turn of a burst short).
inline constexpr std::chrono::seconds kTurnYieldPerFile{10};
// At most this many changed files are settled and captured in one turn (more than its
// budget lets it capture); the others, last in the turn's order, wait for the next.
inline constexpr size_t kTurnSettleMax = 4096;
// A file first seen that changed at most this long ago is a recent change; an older
// one is captured when it differs from its history (the catch-up).
inline constexpr int64_t kFirstSightMaxAgeSeconds = 600;
// Files up to this size are read into memory; larger ones are captured from the file the
// turn opened.
inline constexpr uint64_t kLocalWatcherReadCap = 104'857'600;
// The activity entry of a file whose name has no history key ({driveId, fileName: the
// name with bytes that are not UTF-8 replaced, code: "invalid_input"}).
inline constexpr std::string_view kNameRefusedActivity = "history.capture_refused";
// The activity entry of a drive whose folder is not the folder it was given (moved
// away and another put there, or replaced by a link): {driveId, driveName, path}. The
// user picks the folder again; until then nothing of the drive is captured.
inline constexpr std::string_view kDriveFolderChangedActivity = "drive.folder_changed";
// The activity entry of a drive's catch-up that recorded files: {driveId, driveName,
// recorded: the number of files recorded}.
inline constexpr std::string_view kCatchUpActivity = "history.catch_up";

// The rise of the data volume's free space between two cycles that counts as space given
// back, so that the saves a full disk held back are tried at once.
inline constexpr uint64_t kFreeSpaceRiseBytes = 16ull * 1024 * 1024;

struct LocalWatcherOptions {
  // How a version is recorded, by the turns and the opened-copy pass (open_copy_watch.h).
  // Empty: capture::record_local_version, the turns recording their files in batches
  // (capture/capture_batch.h: one hold of the history index lock, the index written
  // once a batch).
  VersionCapture capture;
  // Called on the watcher's thread with each request right before a turn records it:
  // where a test notes the order of captures or lets time pass. None in the program.
  std::function<void(const capture::RecordVersionRequest&)> before_record_for_testing;
  // Walk only the folders inotify marked (folder_change_marks.h), with a full walk
  // on cycle 1 and every `full_walk_every` cycles after it (by default cycles 1, 31,
  // 61, ..., which also log every drive's walk: one safety walk every two minutes),
  // and whenever the marks cannot be trusted (overflow, unwatchable folders, a
  // replaced root); false: the full walk every cycle.
  bool use_change_marks = true;
  uint32_t full_walk_every = 30;
  // Called with a file's relative key once it has settled and passed the gate, right
  // before it is opened to be read: where a test changes the drive between the
  // judgment and the read. None in the program.
  std::function<void(std::string_view relative_key)> before_read_for_testing;
  // Called with the drive id once a turn has listed its files, before it first looks at
  // them: where a test writes a listed file before the turn's looks. None in the program.
  std::function<void(std::string_view drive_id)> after_listing_for_testing;
  // Called with the drive id once a turn's settle window has first looked at its
  // files: where a test writes a listed file after that look. None in the program.
  std::function<void(std::string_view drive_id)> after_first_look_for_testing;
  // The free bytes of the volume of the data root (read once per cycle), or none when
  // they cannot be read. Empty: statvfs of the data root (its f_bavail blocks).
  std::function<std::optional<uint64_t>(const std::filesystem::path& data_root)> free_space;
  // The threads that run a turn's captures (capture_pool.h); 1: the watcher's own
  // thread, one capture after the other (the program uses default_capture_workers()).
  size_t capture_workers = 1;
  // How many changed files a turn settles and captures at most (kTurnSettleMax).
  size_t turn_settle_max = kTurnSettleMax;
};

// How the turns so far looked at their folders.
struct LocalWatcherWalks {
  uint64_t full = 0;    // the whole tree walked
  uint64_t marked = 0;  // only the folders the change marks named
  uint64_t idle = 0;    // the marks named nothing: no folder read
};

class LocalWatcher {
 public:
  explicit LocalWatcher(std::shared_ptr<const AppState> state, LocalWatcherOptions options = {});
  ~LocalWatcher();
  LocalWatcher(const LocalWatcher&) = delete;
  LocalWatcher& operator=(const LocalWatcher&) = delete;

  // One cycle, without the pause before it: adds 1 to the cycle counter (the first
  // cycle is number 1), runs the opened-copy pass, loads the drive registry (a failure
  // ends the cycle silently) and runs a turn for each watchable local drive.
  void run_cycle();

  // One scan of one drive folder (`folder` as the drive stores it, `drive_name` for the
  // activity entry). Reports nothing: every outcome ends in the log, and a folder that
  // is not the drive's in the activity log once.
  void run_turn(std::string_view drive_id, std::string_view folder, std::string_view drive_name = {});

  // Makes a running cycle end soon (between files; settle waits return at once).
  // Called from another thread; there is no way back.
  void request_stop() { stop_.store(true); }
  bool stopping() const { return stop_.load(); }

  uint64_t cycles() const { return cycle_; }
  // The new versions the turns have recorded so far (read from any thread).
  uint64_t versions_recorded() const { return versions_recorded_.load(); }
  // Whether the last cycle left files it had no time to capture (the next cycle then
  // comes after kLocalWatcherBacklogPause).
  bool has_backlog() const { return backlog_; }
  const LocalWatcherWalks& walks() const { return walks_; }
  // What the watcher remembers of a file ("<driveId>::<relative key>"), or none.
  std::optional<SeenFile> seen(std::string_view file_key) const;

 private:
  struct DriveMarks {
    std::string folder;
    std::unique_ptr<FolderChangeMarks> marks;
  };
  enum class ScanKind { full, marked, nothing };

  // The groups of a turn's files, captured in this order.
  enum class CaptureGroup : uint8_t {
    known = 0,         // seen before by this watcher: a change of a file with a history
    with_history = 1,  // first seen, its history has older versions
    new_file = 2,      // first seen, no history
  };
  // A file of the turn to capture: its index in the scan, its group and modification
  // time, the retry state it carries from the seen table, whether it is one of the
  // catch-up's older files, and, after the settle window, its settled look.
  struct TurnFile {
    size_t index = 0;
    CaptureGroup group = CaptureGroup::new_file;
    int64_t modified_ns = 0;
    SeenRetry retry = SeenRetry::none;
    uint8_t failures = 0;
    bool catch_up = false;
    // An earlier turn's scan saw it as this turn's does, long enough ago to count as a
    // settle window of its own (LookedFile).
    bool looked_unchanged = false;
    std::optional<FileObservation> settled;
  };
  // A file a turn's scan listed but left for a later turn (past kTurnSettleMax): what
  // the scan saw, and the monotonic time right after that scan. A later turn whose scan
  // and first look see the same, at least a settle window's span after it, knows the
  // file settled.
  struct LookedFile {
    int64_t modified_ns = 0;
    uint64_t size_bytes = 0;
    uint64_t inode = 0;
    int64_t at_ms = 0;
  };
  using LookedFiles = std::unordered_map<std::string, LookedFile, SeenFileKeyHash, std::equal_to<>>;
  // The order of a turn's captures: its groups in order, each oldest first.
  static bool capture_order(const TurnFile& a, const TurnFile& b);
  // What a capture job found, for the watcher's thread to remember.
  struct CaptureOutcome {
    enum class Kind : uint8_t {
      look_again,        // nothing remembered: the next turn looks at it again
      remember,          // remembered at the time the scan saw (a version, or nothing to do)
      remember_settled,  // remembered at the settled time (the gate or the first copy)
      gate_interval,     // remembered at the settled time, put to the gate again
      pending,           // a transient failure: pending with a back-off
      unreadable,        // the file cannot be read: read again after a back-off
    };
    Kind kind = Kind::look_again;
    bool recorded_new = false;
    bool mark_again = false;  // its folder is looked at again at the next turn
  };

  ScanKind scan_drive(std::string_view drive_id, std::string_view folder, int drive_fd, DriveMarks* marks,
                      bool walk_all);
  bool full_scan_with_retries(std::string_view drive_id, std::string_view folder, int drive_fd);
  // The checks by name before anything is opened: false when the file is passed over
  // (ignored, refused a key, or skipped for now).
  // `rules` are read once for the turn's files (local_watcher_skip_rules).
  bool wanted_for_capture(std::string_view drive_id, const std::filesystem::path& folder, size_t index,
                          std::string_view file_key, SeenFile* entry, DriveMarks* marks, const SkipPathRules& rules);
  // Before the settle window: marks the turn's `files` an earlier turn left unchanged
  // (looked_unchanged), then keeps what this turn's scan saw of the files it leaves
  // (`waiting`) for the next turn of the drive.
  void note_looked_files(std::string_view drive_id, std::vector<TurnFile>& files, const std::vector<TurnFile>& waiting);
  // The turn's one settle window over `files` (in scan order): fills each file's
  // settled look, or leaves it empty when the file was still changing or could not be
  // looked at beneath the drive folder.
  void settle_window(std::string_view drive_id, int drive_fd, DriveMarks* marks, std::vector<TurnFile>& files);
  // Reads the change marks' events (marks may be null) and, when one is a write to a
  // file the watcher recorded that has not stopped a turn within kTurnYieldPerFile,
  // sets turn_yields_ and says so in the log. The files still within kTurnYieldPerFile
  // are passed over, not the look's end. A turn that follows a stopped turn never stops.
  // The files `listed_now` names (relative keys) are passed over too: the turn's first
  // look at its files holds what was written to them before it (settle_window).
  void look_for_edits(std::string_view drive_id, DriveMarks* marks,
                      const std::set<std::string_view>* listed_now = nullptr);
  // Captures the settled files in their order on the workers, until the turn's budget
  // is spent, and leaves in `files` those it started no capture for (looked at again at
  // the next turn); returns how many of the catch-up's files got a new version.
  uint64_t capture_turn_files(std::string_view drive_id, const std::filesystem::path& folder, int drive_fd,
                              DriveMarks* marks, std::vector<TurnFile>& files);
  // A file made ready on a worker for its capture: the outcome when it needs none, or
  // the request with the file opened and read, and what its record needs.
  struct PreparedCapture {
    bool to_record = false;
    CaptureOutcome outcome;  // when there is nothing to record
    capture::RecordVersionRequest request;
    UniqueFd file;                           // the settled file, open until it is recorded
    std::optional<BeneathEntry> place;       // its folder, open for request.source_path
    OpenCopyClassification target;
    std::string file_key;
    std::filesystem::path path;  // names the file for the messages; never opened
    uint64_t fingerprint = 0;
    uint64_t size = 0;
    bool read_failed = false;
    // Recorded on the worker already (a capture the batch records alongside others).
    std::optional<IoResult<capture::RecordedCheckpoint>> recorded;
  };
  // One job, on a worker: the gate, the read of the file that settled and its checks.
  // Changes nothing of the watcher but the gate memory (its own mutex) and the logs.
  void prepare_capture(std::string_view drive_id, const std::filesystem::path& folder, int drive_fd,
                       const TurnFile& file, PreparedCapture& out);
  // Records a prepared file in the turn's batch: on the worker that prepared it when
  // the batch can record it alongside the others (`on_worker`), else on the watcher's
  // thread (`on_worker` false), where the captures the turn was given always go.
  IoResult<capture::RecordedCheckpoint> record_prepared(capture::CaptureBatch& batch, PreparedCapture& prepared,
                                                        bool on_worker);
  // What the watcher's thread makes of a prepared file's recording.
  CaptureOutcome after_record(const TurnFile& file, PreparedCapture& prepared,
                              const IoResult<capture::RecordedCheckpoint>& recorded);
  // Records the activity entries the turn's captures have gathered.
  void record_pending_activity();
  // The turn's counts for the pages (capture_progress.h): `file` leaves the count it
  // was in (waiting, failed, or none for a save the gate holds back) for the one its
  // outcome gives; publish_progress hands the drive's counts over, announce_progress
  // tells the pages and the tray when something changed.
  void count_outcome(const TurnFile& file, const CaptureOutcome& outcome);
  void publish_progress(std::string_view drive_id);
  void announce_progress();
  // Remembers what a job found, on the watcher's thread.
  void apply_outcome(std::string_view drive_id, DriveMarks* marks, const TurnFile& file,
                     const CaptureOutcome& outcome);
  // Says in one activity entry how many of its older files a drive's catch-up
  // recorded, when it recorded any.
  void report_catch_up(std::string_view drive_id, std::string_view drive_name, uint64_t recorded);
  // Reports, once until the folder opens as the drive's again, that the drive's folder
  // is not the one it was given.
  void report_folder_changed(std::string_view drive_id, std::string_view folder, std::string_view drive_name);
  SeenFile& remember(std::string_view file_key, SeenFile* entry, int64_t modified_ns);
  // Reports a name refused a key (`code`, FileKey::from_disk_name): the caller passes
  // the file over until it is gone.
  void refuse_name(std::string_view drive_id, std::string_view raw, std::string_view code);
  // Reports a file whose content the capture could not read or store (`code`), so no
  // version was recorded: a line in the log and a kCaptureStoreFailedActivity entry
  // without versionId.
  void report_unreadable(std::string_view drive_id, std::string_view file_name, std::string_view code) const;
  void look_again_next_turn(DriveMarks* marks, std::string_view relative_key);
  // After the turn's scan: the drive's files the watcher knew that the scan would have
  // listed but did not, and, in a turn with new files, those whose folder has gone
  // (moved away), leave the seen table and join the drive's orphans; the files it
  // listed leave the orphans.
  void follow_gone_files(std::string_view drive_id, int drive_fd, ScanKind scanned, bool new_files);
  // Drops every entry of the drive's files (before its catch-up).
  void forget_drive_files(std::string_view drive_id);
  // After a full walk of the drive: drops the ignored files' entries it did not list.
  void forget_ignored_files_gone(std::string_view drive_id);

  std::shared_ptr<const AppState> state_;
  LocalWatcherOptions options_;
  // The services' clock for the watcher's own waits, ended by a stop request.
  std::unique_ptr<StoppableClock> clock_;
  bool batch_turns_ = false;  // no capture was given: the turns record in batches
  std::atomic<uint64_t> versions_recorded_{0};
  std::atomic<bool> stop_{false};
  uint64_t cycle_ = 0;
  LocalWatcherWalks walks_;
  // The seen table's own pool, made before the table and ended after it.
  LongLivedPool seen_pool_;
  SeenFilesTable seen_{&seen_pool_};
  std::set<std::string, std::less<>> folder_changed_reported_;
  IsolatedCopyState isolated_;
  WatchCaptureGuard guard_;
  std::map<std::string, DriveMarks, std::less<>> marks_;
  FolderScan scan_;
  FileKeyBuffer key_;
  std::optional<history::HistoryStoragePoolsConfig> turn_pools_;
  // The drives whose catch-up is done; a drive not watchable in a cycle leaves it.
  std::set<std::string, std::less<>> caught_up_;
  // Per drive: the histories whose file has gone (found by the catch-up's listing, then
  // followed through the turns' scans), so that a new file's capture reads no other
  // history to learn whether it takes one over.
  std::map<std::string, std::set<std::string>, std::less<>> orphans_;
  // This turn's hint to the captures' relink: the drive's one orphan, or none when it
  // has none or several (the relink then has nothing to do).
  std::shared_ptr<const std::vector<std::string>> turn_orphans_;
  uint64_t scan_serial_ = 0;  // counts the turns' scans (SeenFile::listed_in_scan)
  // The marked folders the turn's scan read (none for a full walk): the folder, and
  // whether its whole sub-tree was walked.
  std::vector<std::pair<std::string, bool>> scanned_marks_;
  // The drives whose catch-up is still capturing, with what it recorded so far.
  std::map<std::string, uint64_t, std::less<>> catching_up_;
  // The workers of the turns' captures.
  std::unique_ptr<CapturePool> pool_;
  // Where the counts of what is still to record go (the services'), or null.
  CaptureProgress* progress_ = nullptr;
  // The counts of the drive of the turn in progress.
  DriveCaptureProgress turn_progress_;
  // This cycle left settled files it had no time to capture.
  bool backlog_ = false;
  // The recorded files whose write stopped a turn, with the monotonic ms it did
  // (forgotten after kTurnYieldPerFile), by file key.
  std::map<std::string, int64_t, std::less<>> yielded_for_;
  // The turn in progress starts no more captures: a recorded file was written.
  std::atomic<bool> turn_yields_{false};
  // The drive's turn before the one in progress stopped for an edit: this one does not stop.
  bool previous_turn_yielded_ = false;
  // The drives whose last turn stopped for an edit (turns go drive after drive).
  std::set<std::string, std::less<>> drives_whose_turn_yielded_;
  // Per drive: the files its last turn listed and left for a later turn, by relative key.
  std::map<std::string, LookedFiles, std::less<>> looked_;
  // The "history.auto_saved" entries of the captures since the last batch flush.
  std::vector<std::pair<std::string, nlohmann::json>> pending_activity_;
  std::optional<uint64_t> free_bytes_;  // the data volume's free bytes, last cycle
  bool space_rose_ = false;             // this cycle read kFreeSpaceRiseBytes more than the last
};

}  // namespace kelvo::watch
