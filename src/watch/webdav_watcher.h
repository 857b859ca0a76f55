// The WebDAV watcher: notices files changed on the servers of mounted WebDAV drives
// and records each change as an "auto_saved" version.
//
// One pass (run_pass) looks at every watchable drive of the registry, in registry
// order: a drive of type "webdav" (any case) that is mounted, not the cloud-history
// drive, with a server URL, a user name and a password in the credential store (none
// blank). For each file of the drive's item store that webdav_watcher_ignore keeps, it
// sends a HEAD and compares the ETag with the one it remembers for the file
// ("<driveId>::<path>"):
//  - a file first seen, or remembered without an ETag, sets the baseline; when its
//    history has no version yet, it is recorded first ("auto_saved"), so the state the
//    drive's files had when protection began can be got back: after the changed files
//    of the pass (never holding them back), newest first (the item's modification
//    time), at most kWebdavFirstSeenBytesPerPass bytes a pass (the options'
//    first_seen_bytes_per_pass); a file over
//    kWebdavWatcherGetMax is not recorded and a line says so ("first_seen_too_large").
//    A file not recorded yet keeps no ETag, so the next pass, also after a restart,
//    takes it up where the last one stopped;
//  - an unchanged ETag (webdav_etags_same: a weak mark left aside) is passed over;
//  - a changed ETag is a change, whatever the sizes say (the gate's size rule never
//    refuses it). The gate's minimum interval may hold it back: then the old ETag is
//    kept, so the next pass takes the change again once the interval has passed.
// A change is downloaded (at most kWebdavWatcherGetMax bytes) into a private temporary
// file (os/folders/private_temp_file.h) and recorded from that file by path. A delta pointer
// (webdav_delta_pointer.h) is never recorded as content: the file it stands for is
// rebuilt through the services' WebdavDeltaRebuild and recorded, or, without one or
// when the rebuild fails, nothing is recorded and a line says why.
// A download, rebuild or capture that fails for a passing reason (the network, a
// full disk) keeps the old ETag, so a later pass tries again; other failures take
// the new ETag and wait for the next change. A drive's pass records at most
// kWebdavCapturesPerPass files (new versions or duplicates of one); the others keep
// their old ETag (their HEAD is not even sent) and come at the next pass.
//
// Every outcome but the silent ones (an unwatchable drive, a HEAD that fails, a
// baseline) ends in Logs/webdav_watcher.log; a new version also in the activity log
// ("history.auto_saved", note "webdav_watcher") through the services' recorder. The
// ETag memory is kept between runs (webdav_watcher_etags.h: read when the watcher is
// made, written after a drive's pass that changed it), so a file changed while the
// program was closed is recorded at the first pass; a drive's pass that went through
// every file forgets the files its item store no longer lists. Not thread-safe: one
// thread runs the passes (webdav_watcher_thread.h); request_stop may come from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/location/storage_pools_config.h"
#include "watch/open_copy_watch.h"
#include "webdav/webdav_credentials.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::watch {

// The wait before each pass.
inline constexpr std::chrono::seconds kWebdavWatcherPause{30};
// The most files one drive's pass records.
inline constexpr uint32_t kWebdavCapturesPerPass = 50;
// The largest file downloaded to be recorded: 512 MiB.
inline constexpr uint64_t kWebdavWatcherGetMax = 536'870'912;
// The bytes one drive's pass downloads to record files seen for the first time (a
// single larger file is still taken when it is the pass's first).
inline constexpr uint64_t kWebdavFirstSeenBytesPerPass = 67'108'864;

struct WebdavWatcherOptions {
  // How a version is recorded; empty: capture::record_local_version.
  VersionCapture capture;
  // The bytes a drive's pass downloads for files seen for the first time.
  uint64_t first_seen_bytes_per_pass = kWebdavFirstSeenBytesPerPass;
};

class WebdavWatcher {
 public:
  explicit WebdavWatcher(std::shared_ptr<const AppState> state, WebdavWatcherOptions options = {});

  // One pass over every watchable drive, without the wait before it. A registry that
  // cannot be loaded ends the pass silently.
  void run_pass();

  // Makes a pass in progress end soon (between files). From any thread; no way back.
  void request_stop() { stop_.store(true); }
  bool stopping() const { return stop_.load(); }

  // The new versions recorded so far (read from any thread).
  uint64_t versions_recorded() const { return versions_recorded_.load(); }
  // The ETag remembered for "<driveId>::<path>" (empty for one sent without), or none.
  std::optional<std::string> remembered_etag(std::string_view item_key) const;

 private:
  // What became of one changed file.
  enum class Change {
    keep_old,  // a passing failure or the gate's interval: the next pass tries again
    take_new,  // recorded, or a failure that the same content would meet again
  };
  struct Captured {
    Change change = Change::take_new;
    bool counted = false;                // recorded (a new version or a duplicate)
    std::optional<std::string> got_etag;  // the ETag of the content downloaded
  };

  void drive_pass(const Drive& drive, const webdav::WebdavCredentials& credentials);
  // The drive's pass over its items; true when it went through every one (not stopped,
  // not at the pass's limit). Sets `changed` when the memory changed.
  bool drive_items_pass(const Drive& drive, const webdav::WebdavCredentials& credentials,
                        std::set<std::string>& seen, bool& changed);
  Captured capture_change(const Drive& drive, const webdav::WebdavCredentials& credentials,
                          const std::string& remote_path, const webdav::WebdavHeadInfo& head);
  // A file seen for the first time whose history has no version yet.
  struct FirstSeen {
    std::string key;
    std::string path;
    webdav::WebdavHeadInfo head;
    double mtime = 0;
  };
  bool has_no_history(const Drive& drive, const std::string& remote_path) const;
  // Records the first-seen files newest first, within kWebdavFirstSeenBytesPerPass.
  void record_first_seen(const Drive& drive, const webdav::WebdavCredentials& credentials,
                         std::vector<FirstSeen> files, bool& changed);

  std::shared_ptr<const AppState> state_;
  WebdavWatcherOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> versions_recorded_{0};
  std::map<std::string, std::string, std::less<>> etags_;
  std::optional<history::HistoryStoragePoolsConfig> drive_pools_;  // loaded at a drive's first capture
};

}  // namespace kelvo::watch
