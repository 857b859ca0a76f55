#include "previews/version_thumb_worker.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory_resource>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/long_lived_pool.h"
#include "core/diagnostic_log.h"
#include "history/versions/timeline_events.h"
#include "previews/version_thumb_job.h"

namespace kelvo::previews {

namespace {

// A queued job packed into one string: each field as its length (4 bytes) and its
// bytes, the source path's presence as one byte before it, then the source's proof:
// its presence as one byte, its stamp (five 8-byte numbers) and its content hash. A walk queues a job for every
// file it records, thousands at a time; unpacked, each would be a dozen small blocks
// (the paths' texts and components) carved out of the heap between the captures' blocks,
// which would keep the freed memory around them from going back until the worker had
// drawn them all, minutes later.
using PackedThumbJob = std::pmr::string;

void pack_field(PackedThumbJob& out, std::string_view field) {
  const auto size = static_cast<uint32_t>(field.size());
  char length[sizeof size];
  std::memcpy(length, &size, sizeof size);
  out.append(length, sizeof size);
  out.append(field);
}

PackedThumbJob pack_thumb_job(const VersionThumbJob& job, std::pmr::memory_resource* memory) {
  PackedThumbJob out(memory);
  const std::string_view source = job.source_path ? std::string_view(job.source_path->native()) : std::string_view();
  out.reserve(5 * sizeof(uint32_t) + 1 + job.data_root.native().size() + job.drive_id.size() + job.file_name.size() +
              job.version_id.size() + source.size());
  pack_field(out, job.data_root.native());
  pack_field(out, job.drive_id);
  pack_field(out, job.file_name);
  pack_field(out, job.version_id);
  out.push_back(job.source_path ? '\1' : '\0');
  pack_field(out, source);
  out.push_back(job.source_proof ? '\1' : '\0');
  if (job.source_proof) {
    const VersionThumbSourceProof& proof = *job.source_proof;
    const uint64_t stamp[5] = {proof.device, proof.inode, proof.size, static_cast<uint64_t>(proof.mtime_ns),
                               static_cast<uint64_t>(proof.ctime_ns)};
    out.append(reinterpret_cast<const char*>(stamp), sizeof stamp);
    pack_field(out, proof.content_hash);
  }
  return out;
}

// The fields of a packed job, as views into it.
struct PackedThumbFields {
  std::string_view data_root, drive_id, file_name, version_id, source_path;
  bool has_source = false;
  std::optional<VersionThumbSourceProof> source_proof;
};

PackedThumbFields packed_thumb_fields(std::string_view packed) {
  auto field = [&packed] {
    uint32_t size = 0;
    std::memcpy(&size, packed.data(), sizeof size);
    const std::string_view text = packed.substr(sizeof size, size);
    packed.remove_prefix(sizeof size + size);
    return text;
  };
  PackedThumbFields fields;
  fields.data_root = field();
  fields.drive_id = field();
  fields.file_name = field();
  fields.version_id = field();
  fields.has_source = packed.front() == '\1';
  packed.remove_prefix(1);
  fields.source_path = field();
  if (packed.front() == '\1') {
    packed.remove_prefix(1);
    VersionThumbSourceProof proof;
    uint64_t stamp[5];
    std::memcpy(stamp, packed.data(), sizeof stamp);
    packed.remove_prefix(sizeof stamp);
    proof.device = stamp[0];
    proof.inode = stamp[1];
    proof.size = stamp[2];
    proof.mtime_ns = static_cast<int64_t>(stamp[3]);
    proof.ctime_ns = static_cast<int64_t>(stamp[4]);
    proof.content_hash = std::string(field());
    fields.source_proof = std::move(proof);
  }
  return fields;
}

VersionThumbJob unpack_thumb_job(std::string_view packed) {
  const PackedThumbFields f = packed_thumb_fields(packed);
  VersionThumbJob job{std::filesystem::path(f.data_root), std::string(f.drive_id), std::string(f.file_name),
                      std::string(f.version_id), std::nullopt};
  if (f.has_source) job.source_path = std::filesystem::path(f.source_path);
  job.source_proof = f.source_proof;
  return job;
}

}  // namespace

// The two lists, their jobs packed, in a pool of mappings of their own
// (base/long_lived_pool.h), ended with the lists.
struct QueuedThumbJobs {
  LongLivedPool pool;  // made first, ended last
  std::pmr::deque<PackedThumbJob> priority{&pool};
  std::pmr::deque<PackedThumbJob> normal{&pool};
};

struct VersionThumbWorker::Shared {
  std::weak_ptr<const AppState> state;
  VersionThumbJobRunner runner;
  mutable std::mutex lock;  // the thumbnail queue lock
  std::condition_variable wake;     // a job queued, or stop
  std::condition_variable settled;  // a job ended, the lists emptied, or an announcement went out
  // The queued jobs, out of the heap (see QueuedThumbJobs); none while both lists are
  // empty, so that its mappings go back as the last job is taken.
  std::unique_ptr<QueuedThumbJobs> queued;
  size_t waiting() const { return queued ? queued->priority.size() + queued->normal.size() : 0; }
  QueuedThumbJobs& lists() {
    if (!queued) queued = std::make_unique<QueuedThumbJobs>();
    return *queued;
  }
  // The pictures drawn while a queued job's version was stored, by the job's version
  // (drive, file and version id joined by NUL): a job's drawing is no part of its
  // packed form.
  std::map<std::string, std::shared_ptr<const VersionThumbDrawing>, std::less<>> drawings;
  // Drawings their holders let go (let_go, or displaced by a merge or a full list), to
  // be let go on the worker's thread: their last holder waits for them.
  std::vector<std::shared_ptr<const VersionThumbDrawing>> let_go;
  bool running_job = false;
  bool stopping = false;
  // The announcement of attached thumbnails (see the header): one is owed when a job
  // attached one since the last went out.
  bool announcement_owed = false;
  std::optional<std::chrono::steady_clock::time_point> announced_at;
};

namespace {

using Shared = VersionThumbWorker::Shared;

std::string thumb_drawing_key(std::string_view drive_id, std::string_view file_name, std::string_view version_id) {
  std::string key;
  key.reserve(drive_id.size() + file_name.size() + version_id.size() + 2);
  key.append(drive_id).push_back('\0');
  key.append(file_name).push_back('\0');
  key.append(version_id);
  return key;
}

bool thumb_queue_names_file(const std::optional<std::filesystem::path>& path) {
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

// Removes every queued job for `job`'s version from `list`, appending them to `found`.
void take_thumb_duplicates(std::pmr::deque<PackedThumbJob>& list, const VersionThumbJob& job,
                     std::vector<VersionThumbJob>& found) {
  for (auto it = list.begin(); it != list.end();) {
    const PackedThumbFields queued = packed_thumb_fields(*it);
    if (queued.version_id == job.version_id && queued.file_name == job.file_name && queued.drive_id == job.drive_id) {
      found.push_back(unpack_thumb_job(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

// The job whose source path and proof the merged job carries (see the header): when
// none names a path, the first with a proof (it proves the drive's own file).
const VersionThumbJob& merged_thumb_source(const VersionThumbJob& job, const std::vector<VersionThumbJob>& queued) {
  if (thumb_queue_names_file(job.source_path)) return job;
  for (const auto& q : queued)
    if (thumb_queue_names_file(q.source_path)) return q;
  if (job.source_path) return job;
  for (const auto& q : queued)
    if (q.source_path) return q;
  if (job.source_proof) return job;
  for (const auto& q : queued)
    if (q.source_proof) return q;
  return job;
}

// Whether an owed announcement may go out at `now`: none went out within the window.
bool thumb_announcement_due(const Shared& shared, std::chrono::steady_clock::time_point now) {
  return shared.announcement_owed &&
         (!shared.announced_at || now - *shared.announced_at >= kVersionThumbAnnouncementWindow);
}

// Sends the owed announcement; called with the queue lock held, which it lets go while
// it emits. The window runs from when the emit ended, so however long the pages took to
// be told, the next announcement reaches them a whole window later.
void thumb_worker_announce(Shared& shared, std::unique_lock<std::mutex>& guard) {
  shared.announcement_owed = false;
  guard.unlock();
  if (std::shared_ptr<const AppState> state = shared.state.lock(); state && state->services) {
    history::emit_history_thumbnails_attached(*state->services);
  }
  guard.lock();
  shared.announced_at = std::chrono::steady_clock::now();
  shared.settled.notify_all();
}

// Runs `job`; true when it attached a thumbnail.
bool thumb_worker_run_one(Shared& shared, const VersionThumbJob& job, size_t depth) {
  const auto started = std::chrono::steady_clock::now();
  bool attached = false;
  std::shared_ptr<const AppState> state = shared.state.lock();
  if (state) {
    try {
      attached = shared.runner(*state, job);
    } catch (const std::exception& e) {
      std::cerr << "[version_thumb_worker] job failed drive=" << job.drive_id << " file=" << job.file_name
                << " versionId=" << job.version_id << ": " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "[version_thumb_worker] job failed drive=" << job.drive_id << " file=" << job.file_name
                << " versionId=" << job.version_id << ": unknown exception" << std::endl;
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (state) diagnostic_log(*state, version_thumb_worker_perf_line(job, attached, depth, static_cast<uint64_t>(elapsed.count())));
  if (state && state->services && state->services->background_work_done) state->services->background_work_done();
  return attached && state != nullptr;
}

void thumb_worker_loop(std::shared_ptr<Shared> shared) {
  std::unique_lock guard(shared->lock);
  for (;;) {
    const auto has_work = [&] { return shared->stopping || shared->waiting() > 0 || !shared->let_go.empty(); };
    if (thumb_announcement_due(*shared, std::chrono::steady_clock::now())) thumb_worker_announce(*shared, guard);
    if (shared->announcement_owed) {
      // Woken for a job, or when the window ends to send what is owed.
      (void)shared->wake.wait_until(guard, *shared->announced_at + kVersionThumbAnnouncementWindow, has_work);
    } else {
      shared->wake.wait(guard, has_work);
    }
    if (shared->stopping) break;
    if (!shared->let_go.empty()) {
      std::vector<std::shared_ptr<const VersionThumbDrawing>> going;
      going.swap(shared->let_go);
      shared->running_job = true;
      guard.unlock();
      going.clear();
      guard.lock();
      shared->running_job = false;
      shared->settled.notify_all();
      continue;
    }
    if (shared->waiting() == 0) continue;
    auto& list = shared->queued->priority.empty() ? shared->queued->normal : shared->queued->priority;
    VersionThumbJob job = unpack_thumb_job(list.front());
    list.pop_front();
    if (auto drawn = shared->drawings.find(thumb_drawing_key(job.drive_id, job.file_name, job.version_id));
        drawn != shared->drawings.end()) {
      job.drawing = std::move(drawn->second);
      shared->drawings.erase(drawn);
    }
    const size_t depth = shared->waiting();
    if (depth == 0) shared->queued.reset();  // the lists' mappings go back
    shared->running_job = true;
    guard.unlock();
    const bool attached = thumb_worker_run_one(*shared, job, depth);
    // A job that ended without waiting for its drawing lets it go here, not under the lock.
    job.drawing.reset();
    guard.lock();
    shared->running_job = false;
    if (attached) shared->announcement_owed = true;
    shared->settled.notify_all();
  }
  shared->running_job = false;
  // The last thumbnails are told of even when the worker stops within the window.
  if (shared->announcement_owed) thumb_worker_announce(*shared, guard);
  shared->settled.notify_all();
}

// The dropped job's drawing goes to `dropped`, for the caller to let go once the lock is
// released (its last holder waits for it).
void drop_oldest_thumb_job_when_full(Shared& shared, std::pmr::deque<PackedThumbJob>& list,
                                     std::shared_ptr<const VersionThumbDrawing>& dropped) {
  if (list.size() < kVersionThumbListMax) return;
  const PackedThumbFields oldest = packed_thumb_fields(list.front());
  if (auto drawn = shared.drawings.find(thumb_drawing_key(oldest.drive_id, oldest.file_name, oldest.version_id));
      drawn != shared.drawings.end()) {
    dropped = std::move(drawn->second);
    shared.drawings.erase(drawn);
  }
  std::cerr << "[version_thumb_worker] queue full, dropped drive=" << oldest.drive_id << " file=" << oldest.file_name
            << " versionId=" << oldest.version_id << std::endl;
  list.pop_front();
}

}  // namespace

std::string version_thumb_worker_perf_line(const VersionThumbJob& job, bool attached, size_t queue_depth,
                                           uint64_t elapsed_ms) {
  return "[perf] version_thumb_worker drive=" + job.drive_id + " file=" + job.file_name +
         " versionId=" + job.version_id + " attached=" + (attached ? "true" : "false") +
         " queue_depth=" + std::to_string(queue_depth) + " elapsed_ms=" + std::to_string(elapsed_ms);
}

VersionThumbWorker::VersionThumbWorker(std::weak_ptr<const AppState> state, VersionThumbJobRunner runner)
    : shared_(std::make_shared<Shared>()) {
  shared_->state = std::move(state);
  shared_->runner = std::move(runner);
  try {
    thread_ = std::thread(thumb_worker_loop, shared_);
    (void)pthread_setname_np(thread_.native_handle(), "version-thumb-w");
  } catch (const std::system_error& e) {
    std::cerr << "[version_thumb_worker] failed to spawn worker thread: " << e.what() << std::endl;
  }
}

VersionThumbWorker::~VersionThumbWorker() { stop(); }

void VersionThumbWorker::enqueue(VersionThumbJob job, ThumbQueuePriority priority) {
  // Drawings this displaces are let go on the worker's thread (or, when it stops, after
  // the lock is released).
  std::shared_ptr<const VersionThumbDrawing> dropped;
  std::shared_ptr<const VersionThumbDrawing> replaced;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->stopping || !thread_.joinable()) return;
    std::vector<VersionThumbJob> queued;
    QueuedThumbJobs& lists = shared_->lists();
    take_thumb_duplicates(lists.priority, job, queued);
    take_thumb_duplicates(lists.normal, job, queued);
    if (const VersionThumbJob& source = merged_thumb_source(job, queued); &source != &job) {
      job.source_path = source.source_path;
      job.source_proof = source.source_proof;
    }
    auto& list = priority == ThumbQueuePriority::priority ? lists.priority : lists.normal;
    drop_oldest_thumb_job_when_full(*shared_, list, dropped);
    // The newest drawing of the version stays (a job merged without one keeps it).
    if (job.drawing) {
      auto& held = shared_->drawings[thumb_drawing_key(job.drive_id, job.file_name, job.version_id)];
      replaced = std::exchange(held, std::move(job.drawing));
    }
    list.push_back(pack_thumb_job(job, &lists.pool));
    for (auto* going : {&dropped, &replaced}) {
      if (*going) shared_->let_go.push_back(std::move(*going));
    }
  }
  shared_->wake.notify_one();
}

void VersionThumbWorker::let_go(std::shared_ptr<const VersionThumbDrawing> drawing) {
  if (!drawing) return;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->stopping || !thread_.joinable()) return;  // let go here, after the lock
    shared_->let_go.push_back(std::move(drawing));
  }
  shared_->wake.notify_one();
}

bool VersionThumbWorker::drain(std::chrono::milliseconds limit) {
  std::unique_lock guard(shared_->lock);
  return shared_->settled.wait_for(guard, limit, [&] {
    return shared_->stopping || (!shared_->running_job && shared_->waiting() == 0 && shared_->let_go.empty() &&
                                 !shared_->announcement_owed);
  });
}

void VersionThumbWorker::stop() {
  // Dropped outside the queue lock: the last holder of a drawing waits for it to end.
  std::map<std::string, std::shared_ptr<const VersionThumbDrawing>, std::less<>> drawings;
  std::vector<std::shared_ptr<const VersionThumbDrawing>> let_go;
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopping = true;
    shared_->queued.reset();
    drawings.swap(shared_->drawings);
    let_go.swap(shared_->let_go);
  }
  shared_->wake.notify_all();
  shared_->settled.notify_all();
  std::lock_guard stopper(stop_lock_);
  if (!thread_.joinable()) return;
  // The last owner of the application state can be the job itself; the thread then
  // ends on its own, keeping the shared lists alive.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

size_t VersionThumbWorker::queued() const {
  std::lock_guard guard(shared_->lock);
  return shared_->waiting();
}

std::shared_ptr<VersionThumbWorker> install_version_thumb_worker(const std::shared_ptr<AppState>& state) {
  return install_version_thumb_worker(state, run_version_thumb_job);
}

std::shared_ptr<VersionThumbWorker> install_version_thumb_worker(const std::shared_ptr<AppState>& state,
                                                                 VersionThumbJobRunner runner) {
  auto worker = std::make_shared<VersionThumbWorker>(std::weak_ptr<const AppState>(state), std::move(runner));
  state->services->provide<VersionThumbWorker>(worker);
  state->services->provide<VersionThumbQueue>(worker);
  return worker;
}

void finish_version_thumb_worker(const Services& services, std::chrono::milliseconds limit) {
  VersionThumbWorker* worker = services.find<VersionThumbWorker>();
  if (!worker) return;
  if (limit.count() > 0) (void)worker->drain(limit);
  worker->stop();
}

}  // namespace kelvo::previews
