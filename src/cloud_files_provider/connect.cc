#include "cloud_files_provider/connect.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "cloud_files_provider/mount_table.h"
#include "cloud_files_provider/provider_log.h"
#include "cloud_files_provider/registration.h"
#include "cloud_files_provider/seeding.h"
#include "os/process/starter_pid.h"

namespace kelvo::cloud_files_provider {

namespace {

bool folder_is_empty(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

void log_seed(const SeedReport& r) {
  provider_log("SEED", "manifest seen " + std::to_string(r.seen) + " seeded " + std::to_string(r.seeded) +
                           " skipped " + std::to_string(r.skipped) + " dropped " + std::to_string(r.dropped) +
                           " (cap 100000, no network)");
}

// Reseeds each time the manifest is rewritten, until `stop` is signalled.
void watch_manifest(PlaceholderStore& store, int stop) {
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.valid()) return;
  if (::inotify_add_watch(watch.get(), store.folders().provider.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) return;
  const std::string manifest = store.folders().manifest.filename().string();
  while (true) {
    pollfd p[2] = {{watch.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    alignas(inotify_event) char events[8192];
    bool changed = false;
    ssize_t got;
    while ((got = ::read(watch.get(), events, sizeof events)) > 0) {
      for (char* at = events; at < events + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        if (e->len > 0 && manifest == e->name) changed = true;
        at += sizeof(inotify_event) + e->len;
      }
    }
    if (!changed) continue;
    auto seeded = seed_from_manifest(store);
    if (seeded.ok()) log_seed(*seeded);
  }
}

// The program that started the provider, held by a pidfd taken before anything else
// (so its end is seen even when it comes before the mount). Invalid when started by
// init, when the starter has already gone, or where pidfds are not available.
struct Starter {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool gone = false;  // it ended before the provider could follow it
};

Starter follow_starter() {
  Starter starter;
  // kelvon names itself; run by hand, the provider follows its parent.
  const std::optional<pid_t> named = starter_pid_from_environment();
  starter.pid = named.value_or(::getppid());
  if (starter.pid <= 1) return starter;  // started by init: nothing to follow
  starter.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, starter.pid, 0)));
  const int open_errno = starter.pidfd.valid() ? 0 : errno;
  // A named starter that is no longer there has ended before we ran; a parent that
  // ended before its pidfd was opened has left us to init (or a subreaper), so that the
  // parent is no longer the one asked for. Without pidfds there is nothing to follow.
  const bool parent_left = !named && ::getppid() != starter.pid;
  if (open_errno == ESRCH || parent_left) {
    starter.pidfd = UniqueFd();
    starter.gone = true;
  }
  return starter;
}

// Waits until `fd` is readable or `stop` is signalled; whether `fd` was.
bool readable_before_stop(int fd, int stop) {
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

// Ends the mount once the program that started the provider has ended (crashed or
// killed, say): a mount nothing fetches for would only keep every open waiting. An end
// seen before the mount is made waits for it (`mounted` is signalled then). The detach
// ends the file system's loop as soon as nothing there is in use.
void watch_starter(const ProviderFolders& folders, int pidfd, int mounted, int stop) {
  if (!readable_before_stop(pidfd, stop)) return;
  if (!readable_before_stop(mounted, stop)) return;
  provider_log("CONNECT", "the program that started the provider has ended - sync root detached");
  (void)unmount_at(folders.sync_root, true);
}

// Ends the mount once SIGTERM, SIGINT or SIGHUP arrives (read from `signals`, a
// signalfd of the three, which every thread blocks): the detach ends the file system's
// loop wherever its threads are, also a signal that comes while the loop is still
// starting. One that comes before the mount is made waits for it.
void watch_ending_signals(const ProviderFolders& folders, int signals, int mounted, int stop) {
  if (!readable_before_stop(signals, stop)) return;
  signalfd_siginfo info{};
  (void)!::read(signals, &info, sizeof info);
  if (!readable_before_stop(mounted, stop)) return;
  provider_log("CONNECT", "ended by signal " + std::to_string(info.ssi_signo) + " - sync root detached");
  (void)unmount_at(folders.sync_root, true);
}

}  // namespace

bool clear_stale_mount(const ProviderFolders& folders) {
  const auto type = mount_type_at(folders.sync_root);
  if (!type) return true;
  if (*type != kMountType) return false;  // another file system: never ours to end
  struct stat st {};
  if (::stat(folders.sync_root.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  provider_log("CONNECT", "stale mount of an ended provider detached");
  (void)unmount_at(folders.sync_root, true);
  return !mount_type_at(folders.sync_root);
}

int run_connected(const ProviderFolders& folders) {
  const Starter starter = follow_starter();
  if (starter.gone) {
    provider_log("ERROR", "CONNECT the program that started the provider has ended - not mounted");
    return 1;
  }
  if (!is_registered(folders)) {
    provider_log("ERROR", "CONNECT sync root not registered");
    return 1;
  }
  if (!clear_stale_mount(folders)) {
    provider_log("ERROR", "CONNECT sync root already mounted");
    return 1;
  }
  if (!folder_is_empty(folders.sync_root)) {
    provider_log("ERROR", "CONNECT sync root holds files - not mounted over");
    return 1;
  }
  if (!make_provider_folders(folders)) {
    provider_log("ERROR", "CONNECT provider folders not made");
    return 1;
  }
  auto store = PlaceholderStore::open(folders);
  if (!store.ok()) {
    provider_log("ERROR", "CONNECT store not opened");
    return 1;
  }
  auto seeded = seed_from_manifest(**store);
  if (seeded.ok()) log_seed(*seeded);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  // The ending signals are taken by a thread of ours, never by a handler: every thread
  // blocks them (those started below and the loop's own inherit the mask), and the
  // signal thread reads them from a signalfd and detaches the mount.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC));
  if (!signals.valid()) {
    provider_log("ERROR", "CONNECT the ending signals cannot be taken");
    return 1;
  }
  UniqueFd mounted(::eventfd(0, EFD_CLOEXEC));
  std::thread watcher([&] { watch_manifest(**store, stop.get()); });
  std::thread signal_watcher([&] { watch_ending_signals(folders, signals.get(), mounted.get(), stop.get()); });
  std::thread follower;
  if (starter.pidfd.valid()) {
    follower = std::thread([&] { watch_starter(folders, starter.pidfd.get(), mounted.get(), stop.get()); });
  }
  FsOptions options;
  options.library_signal_handlers = false;
  options.mounted = [&] {
    const uint64_t one = 1;
    (void)!::write(mounted.get(), &one, sizeof one);
  };
  const int rc = serve_placeholder_fs(**store, options);
  const uint64_t one = 1;
  (void)!::write(stop.get(), &one, sizeof one);
  watcher.join();
  signal_watcher.join();
  if (follower.joinable()) follower.join();
  return rc;
}

struct MountThread::State {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  bool mounted = false;
  bool ended = false;
};

MountThread::MountThread(PlaceholderStore& store, FsOptions options)
    : sync_root_(store.folders().sync_root), state_(std::make_unique<State>()) {
  State* state = state_.get();
  options.mounted = [state] {
    std::lock_guard lock(state->mutex);
    state->mounted = true;
    state->changed.notify_all();
  };
  state->thread = std::thread([state, &store, options] {
    (void)serve_placeholder_fs(store, options);
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [state] { return state->mounted || state->ended; });
  mounted_ = state->mounted && !state->ended;
}

MountThread::~MountThread() {
  if (mounted_) {
    // Unmounting ends the thread's loop.
    if (unmount_at(sync_root_, false) != 0) (void)unmount_at(sync_root_, true);
  }
  state_->thread.join();
}

}  // namespace kelvo::cloud_files_provider
