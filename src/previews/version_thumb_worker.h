// The thumbnail worker: one thread ("version-thumb-w", the first 15 bytes of
// "version-thumb-worker") that gives stored versions their thumbnails in the
// background, so neither a capture nor a command waits for rendering.
//
// Jobs wait in two lists, each first-in first-out: the priority list (the History
// page's warm and focus requests) always runs before the normal list (the capture
// path). A queued job for the same (drive, file, version), compared byte for byte, is
// replaced by the new one, which goes to the end of the list the new request names
// and carries the first existing source file among the candidates (the new job, then
// the queued ones in order); when none names an existing file, the new job's own path,
// else the first queued one's; the source's proof goes with it (with no path at all,
// the first proof, new job first), and the pictures drawn for the version while it was
// stored (the newest job's that has them; they wait beside the lists, not in them). Each list keeps at most kVersionThumbListMax jobs: the
// oldest is dropped with a line on standard error (a warm request brings it back).
// Queued jobs are held packed, one string each, in mappings of their own that go back
// as the last queued job is taken (a walk queues thousands at a time).
//
// The queue lock ("thumbnail queue lock") guards both lists; it is innermost, held
// only to merge, append and choose, never while a job runs. After each job the worker
// writes the "[perf] version_thumb_worker ..." line to the diagnostic log
// (core/diagnostic_log.h). Attached thumbnails are told of by "history:timeline-changed",
// at most once in kVersionThumbAnnouncementWindow: the first at once after its job, those
// that follow within the window together once it has passed (after the job then
// running), and the last ones also when the worker stops before that. So an open
// History page reloads what it shows about once a second while a walk's pictures are
// drawn, not after each one, and never misses the last. A job that throws is logged
// and dropped; the worker goes on. Drawings let go by their holders (let_go: a capture
// that threw its drawing away) or displaced from the lists are let go on the worker's
// thread between two jobs, as their last holder waits for the picture being drawn.
//
// The worker is owned by the Services it is installed in (install_version_thumb_worker)
// and is stopped and joined when it goes or on stop(); it never outlives them
// detached. It keeps the application state only weakly (the state owns the Services):
// a job that finds the state gone is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "previews/version_thumb_queue.h"

namespace kelvo::previews {

inline constexpr size_t kVersionThumbListMax = 4096;
inline constexpr std::chrono::milliseconds kVersionThumbAnnouncementWindow{1000};

// Renders and attaches one job's thumbnails; true when a thumbnail was attached (the
// thumbnail job, version_thumb_job.h, in the program; tests hand in their own).
using VersionThumbJobRunner = std::function<bool(const AppState& state, const VersionThumbJob& job)>;

// "[perf] version_thumb_worker drive=<D> file=<F> versionId=<V> attached=<true|false>
// queue_depth=<Q> elapsed_ms=<M>", the ids as they are.
std::string version_thumb_worker_perf_line(const VersionThumbJob& job, bool attached, size_t queue_depth,
                                           uint64_t elapsed_ms);

class VersionThumbWorker final : public VersionThumbQueue {
 public:
  // Starts the thread. `state` is looked at again for each job.
  VersionThumbWorker(std::weak_ptr<const AppState> state, VersionThumbJobRunner runner);
  ~VersionThumbWorker() override;  // stop()
  VersionThumbWorker(const VersionThumbWorker&) = delete;
  VersionThumbWorker& operator=(const VersionThumbWorker&) = delete;

  // The duplicate merge and the append above, then wakes the worker. Nothing after
  // stop(). Never blocks on a running job; never fails.
  void enqueue(VersionThumbJob job, ThumbQueuePriority priority) override;

  // Lets go of `drawing` on the worker's thread, between two jobs (after stop(), at
  // once). Never blocks on a running job.
  void let_go(std::shared_ptr<const VersionThumbDrawing> drawing) override;

  // Waits until both lists are empty, no job runs and every attached thumbnail has been
  // told of, at most `limit`; true when that was reached. Jobs queued meanwhile are
  // waited for too.
  bool drain(std::chrono::milliseconds limit);

  // Drops what is still queued, lets the running job end, and joins the thread. Later
  // calls and enqueues do nothing.
  void stop();

  // Jobs waiting in the priority and the normal list.
  size_t queued() const;

  struct Shared;  // the lists, the thread's flags; kept alive by the thread too

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex stop_lock_;  // one stopper joins; taken before the queue lock
  std::thread thread_;
};

// Starts a worker running the thumbnail job for `state` and installs it in its
// Services (as VersionThumbQueue and as VersionThumbWorker), replacing one installed
// before. Returns it.
std::shared_ptr<VersionThumbWorker> install_version_thumb_worker(const std::shared_ptr<AppState>& state);
// The same with `runner` in the job's place (a program that wraps the job).
std::shared_ptr<VersionThumbWorker> install_version_thumb_worker(const std::shared_ptr<AppState>& state,
                                                                 VersionThumbJobRunner runner);

// At a program's end: waits for the queued thumbnails, at most `limit` (zero: none),
// then stops and joins the installed worker. Nothing when none is installed.
void finish_version_thumb_worker(const Services& services, std::chrono::milliseconds limit);

}  // namespace kelvo::previews
