/*
 * Runs each listing on a thread of its own and keeps the workers in a list guarded by a mutex.
 * start() adds a worker, which lists through the client and then calls after_listing; stopping is
 * cooperative, through a flag handed to the client as stop_requested. A finished worker only marks
 * itself done: its thread is joined by a later start() or by stop_all(), which also closes the
 * service.
 */
#include "drives/drive_seeding.h"

#include <algorithm>
#include <system_error>

#include "drives/drive_registry.h"

namespace kelvo {

namespace {

constexpr auto kRegistryCheckInterval = std::chrono::seconds(1);

// Whether drives.json still shows `drive_id` mounted; a registry that cannot be read
// counts as mounted (a passing fault does not end the listing).
bool still_mounted(const std::filesystem::path& root, const std::string& drive_id) {
  auto found = find_drive(root, drive_id);
  if (!found.ok()) return true;
  // A drive missing from the registry, or one without a mounted flag, counts as unmounted.
  return found->has_value() && (*found)->mounted.value_or(false);
}

}  // namespace

DriveSeeding::DriveSeeding(std::shared_ptr<const RemoteDriveClient> client, std::chrono::steady_clock::duration time_limit)
    : client_(std::move(client)), time_limit_(time_limit) {}

// Workers use this object through the captured pointer, so they must end before its members go.
DriveSeeding::~DriveSeeding() { stop_all(); }

bool DriveSeeding::start(std::shared_ptr<CredentialBackend> credentials, std::filesystem::path root, Drive drive,
                         std::function<void(const std::filesystem::path&, const Drive&)> after_listing) {
  if (!client_ || !credentials) return false;
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  join_ended_locked();
  // A new mount's listing supersedes the drive's earlier one.
  for (Worker& w : workers_) {
    if (w.drive_id == drive.id) w.stop->store(true);
  }
  // The flags are shared with the thread because the Worker itself moves when the list grows or is
  // partitioned.
  Worker worker{drive.id, std::make_shared<std::atomic<bool>>(false), std::make_shared<bool>(false), {}};
  try {
    // mutex_ stays held until the worker is listed, and the thread needs it to report its end, so
    // it cannot be done before it is in the list.
    worker.thread = std::thread([this, credentials = std::move(credentials), root = std::move(root),
                                 drive = std::move(drive), stop = worker.stop, done = worker.done,
                                 after_listing = std::move(after_listing)] {
      run(credentials, root, drive, stop, done, after_listing);
    });
  } catch (const std::system_error&) {
    return false;
  }
  workers_.push_back(std::move(worker));
  return true;
}

void DriveSeeding::run(const std::shared_ptr<CredentialBackend>& credentials, const std::filesystem::path& root,
                       const Drive& drive, const std::shared_ptr<std::atomic<bool>>& stop,
                       const std::shared_ptr<bool>& done,
                       const std::function<void(const std::filesystem::path&, const Drive&)>& after_listing) {
  auto next_check = std::chrono::steady_clock::now() + kRegistryCheckInterval;
  RemoteCrawlBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() + time_limit_;
  bounds.stop_requested = [&] {
    if (stop->load()) return true;
    // With the first check due at 1.0 s, a poll at 0.4 s reads only the flag; one at 1.2 s reads
    // the registry and puts the next check at 2.2 s.
    if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
      next_check = now + kRegistryCheckInterval;
      if (!still_mounted(root, drive.id)) stop->store(true);
    }
    return stop->load();
  };
  IoStatus listed = client_->bootstrap_items(*credentials, root, drive, kDriveSeedingDepth, bounds);
  if (listed.ok() && !stop->load() && after_listing) after_listing(root, drive);
  std::lock_guard lock(mutex_);
  *done = true;
  ended_.notify_all();
}

void DriveSeeding::join_ended_locked() {
  auto ended = std::stable_partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !*w.done; });
  // done is set under mutex_, which is held here, so a thread seen as done needs the lock no more
  // and the join cannot deadlock.
  for (auto it = ended; it != workers_.end(); ++it) it->thread.join();
  workers_.erase(ended, workers_.end());
}

void DriveSeeding::stop_drive(std::string_view drive_id) {
  std::lock_guard lock(mutex_);
  for (Worker& w : workers_) {
    if (w.drive_id == drive_id) w.stop->store(true);
  }
}

void DriveSeeding::stop_all() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Worker& w : workers_) w.stop->store(true);
    workers.swap(workers_);
  }
  // Joined with the lock released: a worker takes mutex_ to mark its end and would otherwise wait
  // forever.
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

size_t DriveSeeding::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !*w.done; }));
}

bool DriveSeeding::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [this] {
    return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return *w.done; });
  });
}

}  // namespace kelvo
