/*
 * Runs uploads in the background on one thread, fed from two sources: a queue of versions just
 * appended, and the stored ledger of versions still to be sent. The thread sends queued versions
 * first and makes a pass over the ledger when the queue gives it none, on a wake or after the
 * interval. Both routes end in the same sync function, which uploads one version and records the
 * result in the history document, the ledger and the retry times. The queue object holds the state
 * shared between threads, under one mutex.
 */
#include "cloud/cloud_upload_worker.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_session.h"
#include "cloud/cloud_upload.h"
#include "core/data_paths.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_summary.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/cloud_upload_ledger.h"
#include "history/index/usage_summary.h"
#include "history/location/cloud_spillover.h"
#include "history/versions/timeline_events.h"
#include "webdav/delta/version_cloud_state.h"

namespace kelvo::cloud {

// Called by whoever appends a version: it only stores the key and returns, so the caller does not
// wait for an upload. The lock is dropped before notifying, so the woken thread can take it at
// once.
void CloudUploadQueue::version_appended(std::string_view drive_id, std::string_view file_name,
                                        std::string_view version_id) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queued_.emplace_back(std::string(drive_id), std::string(file_name), std::string(version_id));
  }
  changed_.notify_all();
}

// Returns a key while there is one. An empty answer means a wake, a timeout or the end, and the
// caller asks stopping() to tell the end from the others.
std::optional<UploadKey> CloudUploadQueue::next(std::chrono::milliseconds timeout, bool* woken) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (woken) *woken = false;
  auto ready = [&] { return stopping_ || woken_ || !queued_.empty() || finishing_; };
  // The predicate is tested before waiting, so a signal given while nobody was waiting is not
  // lost, and a spurious wake-up goes back to waiting.
  changed_.wait_for(hold, timeout, ready);
  // stop() outranks queued keys, which then stay unsent, while finish() lets them out first. A
  // pending wake also waits behind the keys, since its flag is cleared only once the queue is
  // empty.
  if (!queued_.empty() && !stopping_) {
    UploadKey key = std::move(queued_.front());
    queued_.pop_front();
    return key;
  }
  // After finish() with two keys queued, two calls hand them out and the third lands here, which
  // turns finishing into stopping and ends the loop.
  if (finishing_) stopping_ = true;
  if (woken) *woken = woken_;
  woken_ = false;
  return std::nullopt;
}

bool CloudUploadQueue::empty() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return queued_.empty();
}

// The flag remembers the wake until next() reads it; several wakes before that lead to a single
// pass.
void CloudUploadQueue::wake() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void CloudUploadQueue::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void CloudUploadQueue::finish() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
}

bool CloudUploadQueue::stopping() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return stopping_;
}

// False when another caller is already sending this version. Each successful claim needs a
// release(), or the key could not be sent again.
bool CloudUploadQueue::claim(const UploadKey& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  return in_flight_.insert(key).second;
}

void CloudUploadQueue::release(const UploadKey& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  in_flight_.erase(key);
}

// Doubles from one minute up to one hour: 60 s after the first failure, 120 s after the second,
// 1920 s after the sixth. The seventh would give 3840 s and is cut to 3600 s. The loop ends on
// reaching the limit, so a large count cannot overflow.
std::chrono::seconds CloudUploadQueue::backoff_for(unsigned failures) {
  if (failures == 0) return std::chrono::seconds(0);
  int64_t seconds = 60;
  for (unsigned i = 1; i < failures && seconds < 3600; ++i) seconds *= 2;
  return std::chrono::seconds(std::min<int64_t>(seconds, 3600));
}

bool CloudUploadQueue::backing_off(const UploadKey& key, std::chrono::steady_clock::time_point now) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = backoff_.find(key);
  return it != backoff_.end() && now < it->second.until;
}

// The first failure creates the entry, and each later one lengthens the wait, counted from the
// moment of that failure.
void CloudUploadQueue::note_failure(const UploadKey& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  Backoff& b = backoff_[key];
  b.failures += 1;
  b.until = now + backoff_for(b.failures);
}

// Erasing the entry also forgets the count, so a later failure starts again at 60 s.
void CloudUploadQueue::note_success(const UploadKey& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  backoff_.erase(key);
}

namespace {

// The services' clock is preferred so that retry times follow the same clock as the rest of the
// program.
std::chrono::steady_clock::time_point steady_now(const AppState& state) {
  return state.services && state.services->clock ? state.services->clock->steady_now()
                                                 : std::chrono::steady_clock::now();
}

// A version with no recorded state reads as an empty text and so does not count as waiting.
bool stored_as_waiting(const history::LocalHistoryVersion& v) {
  const std::string stored = v.cloud_upload_state.has_value() ? std::string(*v.cloud_upload_state) : "";
  return (stored == "pending" || stored == "failed") && history::version_waits_for_cloud_upload(v);
}

bool version_stored_as_waiting(const AppState& state, const UploadKey& key) {
  const auto& [drive, file, version] = key;
  // The version just recorded is among the newest the long document's summary holds:
  // answered from there, the document is not parsed for it (a fresh process, such as
  // kelvo-invoke's checkpoint, would parse tens of thousands of versions).
  const history::FileKey file_key = history::FileKey::of(file);
  if (auto document = resolve_data_path(state.root, history::local_history_rel_path(drive, file_key.str()));
      document.ok()) {
    // A version the summary does not hold is no answer yet, so the search goes on in the full
    // document.
    if (auto held = history::history_summary_version(*document, version)) return stored_as_waiting(*held);
  }
  auto history = history::FileHistory::open_for_read(state, drive, file_key);
  if (!history.ok()) return false;
  for (const auto& v : history->doc().versions)
    if (v.id == version) return stored_as_waiting(v);
  return false;
}

void record_activity(const AppState& state, const std::string& kind, const nlohmann::json& meta) {
  if (state.services && state.services->record_activity) state.services->record_activity(state.root, kind, meta);
}

}  // namespace

// Uploads one version and settles its records for each of three outcomes: switched off, failed,
// sent. The queue may be null, in which case there is no claim and no retry time.
void cloud_history_sync_version(const AppState& state, CloudUploadQueue* queue, const UploadKey& key,
                                SyncRecord record) {
  const auto& [drive, file, version] = key;
  if (queue && !queue->claim(key)) return;  // already being sent
  auto outcome = cloud_history_upload_version(state, drive, file, version);
  if (queue) queue->release(key);
  const history::FileKey file_key = history::FileKey::of(file);
  const history::PendingCloudUpload entry{drive, file, version};
  if (outcome.ok() && !outcome->has_value()) {
    // Switched off: only a version stored as waiting ("pending", "failed") stays in
    // the ledger; one captured while the cloud history is off is never sent.
    if (!version_stored_as_waiting(state, key)) history::cloud_upload_ledger_remove(state.root, {entry});
    return;
  }
  if (!outcome.ok()) {
    const std::string code = outcome.error();
    // The ledger entry is what makes a later pass try again; the state and code in the document
    // show the failure on the version itself.
    history::cloud_upload_ledger_add(state.root, entry);
    (void)webdav::history_set_version_cloud_upload_state(state, drive, file_key, version, "failed", code);
    if (code == "quota_exceeded" || code == "quota_exceeded_after_upload") history::wake_cloud_spillover_worker(state);
    // The retry time is set before the wake below. The pass that follows therefore finds this key
    // backing off for at least 60 s and moves on to other versions, instead of repeating the
    // failed one at once.
    if (queue) queue->note_failure(key, steady_now(state));
    // A pass uses the quiet mode, so its own failures do not wake the queue; otherwise each
    // failing pass would immediately start the next.
    if (record == SyncRecord::with_activity) {
      if (queue) queue->wake();
      record_activity(state, "cloud_history.sync_failed",
                      {{"driveId", drive}, {"fileName", file}, {"historyEventId", version}, {"code", code},
                       {"errorCode", code}});
    }
    return;
  }
  const CloudUploadOutcome& done = **outcome;
  if (queue) queue->note_success(key);
  if (record == SyncRecord::with_activity) {
    record_activity(state, "cloud_history.sync",
                    {{"driveId", drive},
                     {"fileName", file},
                     {"historyEventId", version},
                     {"cloudVersionId", done.cloud_version_id},
                     {"stableFileId", done.stable_file_id},
                     {"byteLength", done.byte_length}});
  }
  (void)webdav::history_mark_version_cloud_synced(state, drive, file_key, version, done.cloud_version_id);
  // The entry is dropped after the document has been updated. If the process ends between the two,
  // the entry remains and a later pass judges it by the version's stored state.
  history::cloud_upload_ledger_remove(state.root, {entry});
  history::invalidate_usage_summary_cache();
  if (state.services) {
    state.services->emit("cloud-history:quota-state-changed", "{}");
    history::emit_history_timeline_changed(*state.services);
  }
}

// Sends at most three ledger versions and returns how many were chosen, which may be more than
// were tried if the queue is stopped midway. Without usable credentials it returns 0 before any
// document is read.
size_t cloud_history_upload_pass(const AppState& state, CloudUploadQueue& queue) {
  auto creds = cloud_history_credentials(state);
  if (!creds.ok() || !creds->has_value()) return 0;
  // The ledger names every version still to be sent, of old files as of new ones;
  // each file's document is read once for its entries.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> files;
  for (auto& e : history::cloud_upload_ledger_entries(state.root)) {
    if (history::cloud_upload_held_here(e)) continue;  // announced later by its own path
    files[{std::move(e.drive_id), std::move(e.file_name)}].push_back(std::move(e.version_id));
  }
  std::vector<UploadKey> candidates;
  std::vector<history::PendingCloudUpload> settled;
  const auto now = steady_now(state);
  for (const auto& [file_id, versions] : files) {
    const auto& [drive, file] = file_id;
    auto history = history::FileHistory::open_for_read(state, drive, history::FileKey::of(file));
    // An entry is written before its version's save, under the file's stripe: a
    // version not found may be one whose save is still running, so the document is
    // read again once the stripe is free before any entry of it is let go.
    const auto absent = [&](const history::LocalHistory& doc) {
      return std::any_of(versions.begin(), versions.end(), [&](const std::string& id) {
        return std::none_of(doc.versions.begin(), doc.versions.end(), [&](const auto& v) { return v.id == id; });
      });
    };
    // Taking the lock waits for a running save. It is taken only if an id is missing or the
    // document is not found, so the usual case reads without it.
    if ((history.ok() && absent(history->doc())) || (!history.ok() && history.error().kind == IoErrorKind::not_found)) {
      history::HistoryFileLock stripe = history::history_file_lock(state.root, drive, history::FileKey::of(file).str());
      history = history::FileHistory::open_for_read(state, drive, history::FileKey::of(file));
    }
    if (!history.ok()) {
      // A document that is gone leaves nothing to send; one that cannot be read now is
      // tried again at the next pass.
      if (history.error().kind == IoErrorKind::not_found)
        for (const auto& id : versions) settled.push_back({drive, file, id});
      continue;
    }
    for (const auto& id : versions) {
      const auto found = std::find_if(history->doc().versions.begin(), history->doc().versions.end(),
                                      [&](const auto& v) { return v.id == id; });
      if (found == history->doc().versions.end() || !history::version_waits_for_cloud_upload(*found)) {
        settled.push_back({drive, file, id});
        continue;
      }
      UploadKey key{drive, file, id};
      // A version still waiting out its retry time is neither sent nor settled: its ledger entry
      // stays for a later pass.
      if (queue.backing_off(key, now)) continue;
      candidates.push_back(std::move(key));
    }
  }
  history::cloud_upload_ledger_remove(state.root, settled);
  // Orders by version id, the greatest first, across all files; only the first three go out, and
  // the rest stay in the ledger. The low limit lets the thread return soon to newly queued
  // versions.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const UploadKey& a, const UploadKey& b) { return std::get<2>(a) < std::get<2>(b); });
  if (candidates.size() > 3) candidates.resize(3);
  for (const UploadKey& key : candidates) {
    if (queue.stopping()) break;
    cloud_history_sync_version(state, &queue, key, SyncRecord::quiet);
  }
  return candidates.size();
}

// The queue is shared with the services, which may hold it longer than this worker does. The
// thread starts last, when the members that run() uses are set.
CloudUploadWorker::CloudUploadWorker(std::shared_ptr<AppState> state, std::chrono::milliseconds loop_interval)
    : state_(std::move(state)), queue_(std::make_shared<CloudUploadQueue>()), interval_(loop_interval) {
  state_->services->provide<history::CloudVersionUploads>(queue_);
  thread_ = std::thread([this] { run(); });
}

// A std::thread that is destroyed while joinable ends the program, so the join in stop() is needed
// here. After an earlier stop or drain the thread is no longer joinable and is not joined twice.
CloudUploadWorker::~CloudUploadWorker() { stop(); }

void CloudUploadWorker::stop() {
  // Stopping is set before the transfers are cancelled; in the other order the thread could take
  // up the next key after its cancelled upload.
  queue_->stop();
  // An upload in progress ends now; its version stays to be sent at the next start.
  if (CloudClient* client = find_cloud_client(*state_)) client->cancel_transfers();
  if (thread_.joinable()) thread_.join();
}

// Unlike stop(), nothing is cancelled: this blocks until the queued versions have each been tried.
// Ledger entries beyond those are left for a later start.
void CloudUploadWorker::drain_and_stop() {
  queue_->finish();
  if (thread_.joinable()) thread_.join();
}

void CloudUploadWorker::run() {
  // The ledger is made here, off the captures' threads, when it does not exist yet (the
  // first start after it came in: one walk over the history documents).
  (void)history::cloud_upload_ledger_entries(state_->root);
  while (!queue_->stopping()) {
    bool woken = false;
    auto key = queue_->next(interval_, &woken);
    if (key) {
      cloud_history_sync_version(*state_, queue_.get(), *key, SyncRecord::with_activity);
      // Back to the queue without a pass, so a run of new versions is worked off before older
      // ones.
      continue;
    }
    // next() may itself have ended the loop after a drain; without this test one more pass would
    // run before the thread ends.
    if (queue_->stopping()) break;
    cloud_history_upload_pass(*state_, *queue_);
  }
}

}  // namespace kelvo::cloud
