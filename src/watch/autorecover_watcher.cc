/*
 * Turns settled files in the watched folders into captures, remembering from pass to pass what
 * each path looked like. run_pass reloads the preferences and the folder list, and folder_pass
 * compares each document entry with seen_: a new combination of time, size, device and inode is
 * only stored, and one found again unchanged is opened and its descriptor handed to the capture.
 * The thread class publishes a wake object in the services and drives run_pass through a
 * PeriodicWatcherThread; the stop flag is polled between folders and between entries.
 */
#include "watch/autorecover_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/unique_fd.h"
#include "capture/record_local_version.h"
#include "settings/app_preferences.h"
#include "watch/autorecover_capture.h"
#include "watch/autorecover_folders.h"
#include "watch/capture_retry.h"

namespace kelvo::watch {

namespace {

// Nanoseconds keep two writes within one second apart where the file system stores finer times: 12
// s and 5 ns give 12'000'000'005.
int64_t copy_modified_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A time before 1970 is negative and would wrap to a huge unsigned number, so it becomes 0.
uint64_t copy_unix_ms(int64_t ns) { return ns < 0 ? 0 : static_cast<uint64_t>(ns / 1'000'000); }

}  // namespace

AutoRecoverWatcher::AutoRecoverWatcher(std::shared_ptr<const AppState> state, AutoRecoverWatcherOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  if (!options_.capture) options_.capture = capture::record_local_version;
}

void AutoRecoverWatcher::run_pass() {
  const AppPreferences prefs = app_preferences_load(state_->root);
  if (!prefs.autorecover.enabled) return;
  const AutoRecoverEnvironment env = autorecover_environment_now(state_->root);
  for (const auto& folder : adobe_autorecover_watched_folders(env, prefs.autorecover.folder_bookmarks)) {
    if (stopping()) return;
    folder_pass(folder.string());
  }
}

void AutoRecoverWatcher::folder_pass(const std::string& folder) {
  // fstatat and openat below resolve names against this descriptor, so a folder renamed or
  // replaced during the pass cannot mix entries of two folders.
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return;
  // The listing reads a duplicate, so that the folder stays open for the files' opens.
  DIR* listing = ::fdopendir(::fcntl(folder_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  while (struct dirent* entry = ::readdir(listing)) {
    if (stopping()) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !is_autorecover_document_name(name)) continue;
    struct stat st {};
    // Regular files only, never through a link; folders are not entered.
    if (::fstatat(folder_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Device and inode stand beside time and size so that another file moved onto the same name
    // counts as new even when both of those match.
    const SeenCopy now{copy_modified_ns(st), static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                       static_cast<uint64_t>(st.st_ino), false};
    const std::string key = folder + "/" + name;
    auto it = seen_.find(key);
    const bool held = it != seen_.end() && it->second.modified_ns == now.modified_ns && it->second.size == now.size &&
                      it->second.device == now.device && it->second.inode == now.inode;
    if (!held) {
      // Replacing the whole entry also clears done, which makes a copy captured earlier due again
      // after a change.
      seen_.insert_or_assign(key, now);  // first look at this time and size: wait for the next pass
      continue;
    }
    if (it->second.done) continue;

    // O_NOFOLLOW refuses a link put in place since fstatat, and O_NONBLOCK keeps the open from
    // hanging on a FIFO swapped in; the fstat below then rejects what is not the same regular
    // file.
    UniqueFd file(::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        copy_modified_ns(opened) != now.modified_ns || static_cast<uint64_t>(opened.st_size) != now.size ||
        opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
      seen_.erase(it);  // changed or replaced since it was looked at: looked at afresh
      continue;
    }
    auto recorded = adobe_autorecover_capture(*state_, name, file.get(), copy_unix_ms(now.modified_ns), options_.capture);
    // done stays false and the entry is kept, so the next pass captures at once if the file is
    // unchanged.
    if (recorded && !recorded->ok() && capture_error_is_transient(recorded->error())) continue;  // tried again
    if (recorded && recorded->ok()) captures_recorded_.fetch_add(1);
    // Reached after a success, a lasting error and a capture without a result alike.
    it->second.done = true;
  }
  ::closedir(listing);
}

void wake_autorecover_watcher(const Services& services) {
  if (AutoRecoverWake* wake = services.find<AutoRecoverWake>()) wake->wake();
}

AutoRecoverWatcherThread::AutoRecoverWatcherThread(std::shared_ptr<const AppState> state,
                                                   AutoRecoverWatcherOptions options)
    : watcher_(state, std::move(options)) {
  auto wake = std::make_shared<AutoRecoverWake>();
  state->services->provide<AutoRecoverWake>(wake);
  PeriodicWatcherThread::Options thread;
  thread.period = kAutoRecoverWatcherPause;
  thread.first_pass_at_once = true;
  thread.name = "adobe-autorecover-watcher";
  thread.pass = [this] { watcher_.run_pass(); };
  thread.request_stop = [this] { watcher_.request_stop(); };
  // The services and the thread share this one object, which is how wake_autorecover_watcher
  // reaches the thread's wait.
  thread.wake = std::move(wake);
  thread_ = std::make_unique<PeriodicWatcherThread>(state->services, std::move(thread));
}

// A second call finds the pointer null and does nothing, so the destructor may follow an explicit
// stop.
void AutoRecoverWatcherThread::stop() { thread_.reset(); }

}  // namespace kelvo::watch
