/*
 * Turns three kinds of wake-up (a stop signal on an eventfd, an inotify event from the inbox, the
 * end of the pause) into queue passes run one after another. An event only shortens the wait: the
 * passes look at the inbox themselves, so a missed event delays a record but does not lose it.
 * What the steps of a pass counted decides whether the seed manifest is written.
 */
#include "cloud_files/queue_tick.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "cloud_files/cache_syncs.h"
#include "cloud_files/inbox_downloads.h"
#include "cloud_files/inbox_merge.h"
#include "cloud_files/queue_drain.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/seed_manifest.h"
#include "os/runtime/runtime.h"

namespace kelvo::cloud_files {

namespace {

// A file counts as landed once it is closed after writing or renamed in; a creation event would
// come while it may still be empty. The two SELF events tell that the watched folder has left its
// path.
constexpr uint32_t kInboxEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

uint64_t drained(const QueueEnv& env, std::vector<std::string> types, uint64_t limit, const EntryWork& work) {
  DrainRequest request;
  request.types = std::move(types);
  request.limit = limit;
  request.work_for_testing = work;
  auto done = queue_drain(env, request);
  return done.ok() ? done->processed : 0;
}

// The inotify watch of the inbox folder, made again whenever it was lost (the folder
// removed or not there yet).
class InboxWatch {
 public:
  explicit InboxWatch(std::filesystem::path inbox)
      : inbox_(std::move(inbox)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~InboxWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sets up the watch when there is none, creating the folder first because inotify needs an
  // existing path. With -1 the caller waits on the timer alone and tries again next round.
  int fd() {
    if (fd_ >= 0 && wd_ < 0) {
      std::error_code ec;
      std::filesystem::create_directories(inbox_, ec);
      wd_ = ::inotify_add_watch(fd_, inbox_.c_str(), kInboxEvents | IN_ONLYDIR);
    }
    return wd_ >= 0 ? fd_ : -1;
  }
  // Reads what arrived; true when a file landed.
  bool drain_events() {
    bool landed = false;
    // Aligned because events are read in place. 4096 bytes hold at least one whole event: 16 of
    // header and up to 256 of name.
    alignas(inotify_event) std::array<char, 4096> buf{};
    while (true) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) wd_ = -1;
        if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) landed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    // A moved folder keeps its old watch alive, so the whole instance is closed; this also
    // discards queued events that could otherwise reset the next watch.
    if (wd_ < 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    return landed;
  }

 private:
  std::filesystem::path inbox_;
  int fd_ = -1;
  int wd_ = -1;
};

// One pass of the thread: the tick, then a step of its listing refresh, between the
// drains' work and never beside it (listing_refresh.h).
TickOutcome tick_and_refresh(const QueueEnv& env, const EntryWork& work, ListingRefresh& refresh) {
  TickOutcome outcome = queue_tick(env, work);
  if (refresh.step(env)) {
    (void)cloud_files_write_seed_manifest(env.root, env.cloud_files_root);
    outcome.manifest_written = true;
  }
  return outcome;
}

}  // namespace

TickOutcome queue_tick(const QueueEnv& env, const EntryWork& work) {
  TickOutcome out;
  out.downloads = queue_work_inbox_downloads(env, work);
  auto merged = queue_merge_inbox(env.root, env.cloud_files_root);
  out.merged = merged.ok() ? *merged : 0;
  // Adds to the inbox downloads, and the limit covers this drain only: two from the inbox and four
  // here give 6.
  out.downloads += drained(env, {"download"}, 4, work);
  out.changes = drained(env, {"create", "modify", "delete"}, 6, work);
  if (out.merged + out.downloads + out.changes > 0) {
    (void)cloud_files_write_seed_manifest(env.root, env.cloud_files_root);
    out.manifest_written = true;
  }
  return out;
}

QueueTickThread::QueueTickThread(QueueEnv env, Runtime* runtime, std::function<void(const TickOutcome&)> after_pass,
                                 EntryWork work, std::chrono::steady_clock::duration listing_refresh)
    : env_(std::move(env)),
      runtime_(runtime),
      after_pass_(std::move(after_pass)),
      work_(std::move(work)),
      refresh_(std::make_shared<ListingRefresh>(listing_refresh)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!env_.cache_syncs) {
    own_syncs_ = std::make_shared<CacheSyncs>(env_.root);
    env_.cache_syncs = own_syncs_;
  }
  // Started last, since run() uses the members set above at once.
  thread_ = std::thread([this] { run(); });
}

void QueueTickThread::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop(). Calling this
  // from after_pass would make the tick thread join itself.
  if (!thread_.joinable()) return;
  // An eventfd takes eight bytes. Nothing reads the counter back, so a stop sent during a pass is
  // still seen at the next poll.
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  stop_fd_ = -1;
  if (own_syncs_) own_syncs_->finish();  // what the passes owe is synced before the tick ends
}

void QueueTickThread::run() {
  InboxWatch watch(queue_inbox_dir(env_.cloud_files_root));
  while (true) {
    std::array<pollfd, 2> fds{};
    fds[0] = {stop_fd_, POLLIN, 0};
    const int inbox_fd = watch.fd();
    fds[1] = {inbox_fd, POLLIN, 0};
    const int ready = ::poll(fds.data(), inbox_fd >= 0 ? 2 : 1, kQueueTickPauseMs);
    // An interrupted wait leaves revents at zero and runs a pass, as a timeout does.
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;
    // Unread events would make every later poll return at once.
    if (inbox_fd >= 0 && (fds[1].revents & POLLIN)) (void)watch.drain_events();
    TickOutcome outcome;
    if (runtime_ != nullptr) {
      auto job = runtime_->spawn_blocking(
          [env = env_, work = work_, refresh = refresh_] { return tick_and_refresh(env, work, *refresh); });
      auto done = job.get();
      if (!done.ok()) return;  // the runtime is stopping
      outcome = *done;
    } else {
      outcome = tick_and_refresh(env_, work_, *refresh_);
    }
    passes_.fetch_add(1);
    if (after_pass_) after_pass_(outcome);
  }
}

}  // namespace kelvo::cloud_files
