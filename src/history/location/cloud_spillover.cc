/*
 * Brings versions whose content is recorded only in the cloud history back into a local folder,
 * oldest first. A worker thread sleeps on a signal and runs a pass when woken or when the interval
 * ends. A pass checks settings, quota and throttle, picks the folder, and scans the documents for
 * candidates. Each candidate is downloaded to a temporary file, checked, renamed into place and
 * recorded, and the cloud copy is deleted only after that commit. Candidates can go stale after
 * the scan, so each is tested again before the download and again before it is recorded.
 */
#include "history/location/cloud_spillover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/file_lock_stripes.h"
#include "history/hooks/cloud_quota.h"
#include "history/hooks/cloud_version_download.h"
#include "history/hooks/cloud_version_edits.h"
#include "history/index/usage_summary.h"
#include "history/location/spillover_folders.h"
#include "history/location/spillover_migration.h"
#include "history/location/verified_copy.h"
#include "history/versions/stored_file_delete.h"
#include "history/versions/version_paths.h"
#include "settings/app_preferences.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// Follows links, so a link to a folder is accepted; the regular-file test below does not, so a
// linked history.json is passed over.
bool spill_is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool spill_is_regular(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Holds copies, so the scanned document can be dropped. The cloud id is stored trimmed, and later
// comparisons trim the record's side to match.
struct SpilloverCandidate {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  std::string cloud_version_id;
  uint64_t timestamp_ms = 0;
};

// Any non-blank snapshot path rules a version out, as does being pinned or a milestone. The scan,
// the check before download and the check before recording share this test.
bool is_cloud_only(const LocalHistoryVersion& v) {
  return !v.pinned && !v.is_milestone && is_blank(v.snapshot_rel) && v.cloud_version_id &&
         !is_blank(*v.cloud_version_id);
}

// The cloud-only versions of every document in the history root, oldest first (equal
// times in the order found); the drive and file come from each document, which must
// lie in its own folder.
std::vector<SpilloverCandidate> collect_spillover_candidates(const fs::path& history) {
  std::vector<SpilloverCandidate> found;
  const fs::path local = history / "local";
  std::error_code ec;
  // An error while listing ends that loop but keeps the candidates found so far.
  for (fs::directory_iterator drives(local, ec), end; !ec && drives != end; drives.increment(ec)) {
    std::error_code type_ec;
    if (drives->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    std::error_code files_ec;
    for (fs::directory_iterator files(drives->path(), files_ec); !files_ec && files != end;
         files.increment(files_ec)) {
      if (files->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      const fs::path doc_path = files->path() / "history.json";
      if (!spill_is_regular(doc_path)) continue;
      auto doc = local_history_read_abs(doc_path);
      if (!doc.ok()) continue;
      const std::string folder_rel =
          "History/local/" + drives->path().filename().string() + "/" + files->path().filename().string();
      // The move opens the history by drive and file name, so a document lying in another folder
      // would lead it to a different history than the one scanned.
      if (local_history_dir_rel_path(doc->drive_id, doc->file_name) != folder_rel) continue;
      for (const auto& v : doc->versions) {
        if (!is_cloud_only(v)) continue;
        found.push_back({doc->drive_id, doc->file_name, v.id,
                         std::string(trim_unicode_whitespace(*v.cloud_version_id)), v.timestamp_ms});
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const SpilloverCandidate& a, const SpilloverCandidate& b) {
    return a.timestamp_ms < b.timestamp_ms;
  });
  return found;
}

IoStatus spill_sync(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return failure(IoError::from_errno(errno));
  if (::fsync(fd.get()) != 0) return failure(IoError::from_errno(errno));
  return {};
}

// The process id and counter keep names apart between processes and within one, as in
// "download.4242.0" and then "download.4242.1". The file lies below the target folder because
// rename cannot cross file systems.
fs::path spill_download_temp(const fs::path& folder) {
  static std::atomic<uint64_t> counter{0};
  return folder / ".spillover-downloads" /
         ("download." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)));
}

// The downloaded file, synced and checked against what the version records: its
// length and its content hash where the record has them. Its length.
IoResult<uint64_t> spill_check_download(const fs::path& temp, const LocalHistoryVersion& v) {
  // The content is synced before the document can refer to it, and O_NOFOLLOW makes the open fail
  // if the name is a link.
  if (auto synced = spill_sync(temp, O_RDONLY | O_NOFOLLOW); !synced.ok()) return std::move(synced).take_failure();
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return failure(IoError::with_message(IoErrorKind::invalid_data, "download_truncated"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A recorded size of 0 counts as unknown and accepts any length. A record of 500 bytes refuses a
  // download of 480.
  if (v.size_bytes != 0 && size != v.size_bytes)
    return failure(IoError::with_message(IoErrorKind::invalid_data, "materialized_size_mismatch"));
  if (auto expected = expected_content_sha256({"", std::nullopt, v.content_hash})) {
    auto digest = sha256_of_file(temp);
    if (!digest.ok()) return std::move(digest).take_failure();
    if (*digest != *expected)
      return failure(IoError::with_message(IoErrorKind::invalid_data, "version_content_corrupt"));
  }
  return size;
}

// The pointer leads into `doc.versions`, so it holds only while that document lives and its list
// is not changed.
const LocalHistoryVersion* spill_find_version(const LocalHistory& doc, std::string_view id) {
  for (const auto& v : doc.versions)
    if (v.id == id) return &v;
  return nullptr;
}

// Moves the candidates of one pass into one folder. It keeps references to the state and the
// configuration, so both must outlive it.
class SpilloverPass {
 public:
  SpilloverPass(const AppState& state, const HistoryStoragePoolsConfig& config, fs::path folder)
      : state_(state), config_(config), folder_(std::move(folder)) {}

  // Brings one candidate back; whether it moved (the download, the record and the
  // cloud deletion all succeeded).
  bool move(const SpilloverCandidate& c) {
    std::optional<LocalHistoryVersion> version;
    {
      auto read = FileHistory::open_for_read(state_, c.drive_id, FileKey::of(c.file_name));
      if (!read.ok() || !read->existed()) return false;
      // Copied because the pointer dies with `read`, which ends with this block and so is not kept
      // open during the download.
      if (const auto* v = spill_find_version(read->doc(), c.version_id); v && is_cloud_only(*v)) version = *v;
    }
    if (!version) return false;
    const std::string rel = version_snapshot_rel_path(c.drive_id, c.file_name, c.version_id);
    // The relative path is resolved against the spill-over folder, not the data root.
    auto destination = history_rel_to_abs(folder_, rel);
    if (!destination.ok()) return false;
    const fs::path temp = spill_download_temp(folder_);
    std::error_code ec;
    fs::create_directories(temp.parent_path(), ec);
    if (ec) return false;
    const auto drop_temp = [&] { (void)::unlink(temp.c_str()); };
    if (!cloud_history_download_version(state_, c.cloud_version_id, temp).ok()) {
      drop_temp();
      return false;
    }
    auto size = spill_check_download(temp, *version);
    if (!size.ok()) {
      drop_temp();
      return false;
    }
    // If the failure came after the rename, the temporary name is already gone and the unlink
    // finds nothing, which is ignored.
    if (!record(c, rel, *destination, temp, *size)) {
      drop_temp();
      return false;
    }
    // Last on purpose: until the commit has succeeded, the cloud copy is the one the document
    // refers to. If the deletion fails, the version stays recorded as local and the move is just
    // not counted.
    return cloud_history_delete_version(state_, c.cloud_version_id).ok();
  }

 private:
  // Under the file's stripe: the download renamed into place and the version recorded
  // as local; a failure leaves no file at the destination.
  bool record(const SpilloverCandidate& c, const std::string& rel, const fs::path& destination, const fs::path& temp,
              uint64_t size) {
    // The folder is recorded with the version: a later change of the setting or of the
    // pools does not lose its files.
    const auto pool_id = spillover_pool_id_for_folder(state_.root, folder_);
    if (!pool_id) return false;
    auto history = FileHistory::open_for_write(state_, c.drive_id, FileKey::of(c.file_name));
    if (!history.ok() || !history->existed()) return false;
    const LocalHistoryVersion* now = spill_find_version(history->doc(), c.version_id);
    // The download ran without the write handle, so the version may since have been removed,
    // pinned or given another cloud id. A version pinned meanwhile stays as it is and the download
    // is discarded.
    if (now == nullptr || !is_cloud_only(*now) || trim_unicode_whitespace(*now->cloud_version_id) != c.cloud_version_id)
      return false;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec || !check_path_inside_root(folder_, destination).ok()) return false;
    // A file already at the name (a download an earlier run could not record) is this
    // version's own name and is replaced.
    if (::rename(temp.c_str(), destination.c_str()) != 0) return false;
    (void)spill_sync(destination.parent_path(), O_RDONLY | O_DIRECTORY);
    // Setting the snapshot path and clearing the cloud id make the version fail is_cloud_only, so
    // later passes leave it alone. The measured size also fills in a record that had 0.
    for (auto& v : history->edit().versions) {
      if (v.id != c.version_id) continue;
      v.snapshot_rel = rel;
      v.size_bytes = size;
      v.cloud_version_id.reset();
      v.cloud_upload_state.reset();
      v.storage_pool_id = *pool_id;
      v.source = std::string("local");
      v.storage = RecentItemStorage{"local", std::nullopt, std::string("archive")};
    }
    // After a failed commit the renamed file is removed again, and the cloud copy has not been
    // touched.
    if (!history->commit(config_).ok()) {
      (void)delete_stored_file_checked(folder_, destination);
      return false;
    }
    return true;
  }

  const AppState& state_;
  const HistoryStoragePoolsConfig& config_;
  fs::path folder_;
};

}  // namespace

// Takes the folder from the preferences, else the first secondary pool whose folder exists, else
// the history root. With pools "", a missing "/mnt/a" and an existing "/mnt/b", the answer is
// "/mnt/b".
std::optional<fs::path> cloud_spillover_folder(const fs::path& data_root, const HistoryStoragePoolsConfig& config) {
  const AppPreferences prefs = app_preferences_load(data_root);
  const std::string_view chosen = trim_unicode_whitespace(prefs.cloud_history.cloud_spillover_local_path);
  if (!chosen.empty()) {
    const fs::path folder{std::string(chosen)};
    if (folder.is_absolute() && spill_is_folder(folder)) return folder;
    // A chosen folder that is relative or missing, such as an unmounted disk, stops the spill-over
    // instead of sending files to a place that was not chosen.
    return std::nullopt;
  }
  for (const auto& pool : config.secondary_pools) {
    const std::string_view path = trim_unicode_whitespace(pool.path);
    if (!path.empty() && spill_is_folder(fs::path(std::string(path)))) return fs::path(std::string(path));
  }
  const fs::path history = history_root(data_root);
  if (spill_is_folder(history)) return history;
  return std::nullopt;
}

void CloudSpilloverSignal::wake() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a wake arriving before the wait is remembered. Several wakes
    // before one wait count as one.
    woken_ = true;
  }
  changed_.notify_all();
}

// True only for a wake, which is consumed here. A time-out or a stop without a pending wake gives
// false, so the caller has to ask stopping() separately.
bool CloudSpilloverSignal::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return woken_ || stopping_; });
  return std::exchange(woken_, false);
}

void CloudSpilloverSignal::stop() {
  {
    std::lock_guard lock(mutex_);
    // wait() does not clear this flag, so once it is set later waits return at once.
    stopping_ = true;
  }
  changed_.notify_all();
}

bool CloudSpilloverSignal::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// The interval runs from start to start, and a refused claim does not move the mark. While no
// start is recorded, the claim succeeds.
bool CloudSpilloverSignal::claim_pass(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(throttle_mutex_);
  if (last_pass_start_ && now - *last_pass_start_ < kSpilloverInterval) return false;
  last_pass_start_ = now;
  return true;
}

void wake_cloud_spillover_worker(const AppState& state) {
  // Does nothing when there are no services or no worker has provided its signal.
  if (auto* signal = state.services ? state.services->find<CloudSpilloverSignal>() : nullptr) signal->wake();
}

size_t cloud_spillover_pass(const AppState& state, bool woken) {
  const AppPreferences prefs = app_preferences_load(state.root);
  if (!prefs.cloud_history.enabled || !prefs.cloud_history.cloud_spillover_enabled) return 0;
  const bool over_quota = cloud_quota_exhausted(cloud_history_fetch_quota(state));
  // A wake lets the pass go on even when the quota is not exhausted; a pass after a time-out needs
  // it exhausted.
  if (!woken && !over_quota) return 0;
  // Claimed after the settings and quota tests, so a pass they turn away does not use up the
  // interval. Without a provided signal there is no throttle.
  if (auto* signal = state.services->find<CloudSpilloverSignal>();
      signal && !signal->claim_pass(state.services->clock->steady_now()))
    return 0;
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  const auto folder = cloud_spillover_folder(state.root, config);
  if (!folder) return 0;
  const std::vector<SpilloverCandidate> candidates = collect_spillover_candidates(history_root(state.root));
  SpilloverPass pass(state, config, *folder);
  size_t moved = 0;
  // The limit counts attempts, not successes, so a failing candidate uses a slot too. Each true
  // result adds 1 to `moved`.
  for (size_t i = 0; i < candidates.size() && i < kSpilloverVersionsPerPass; ++i) moved += pass.move(candidates[i]);
  if (moved > 0) {
    invalidate_usage_summary_cache();
    state.services->emit(kQuotaStateChangedEvent, "{}");
    cloud_history_quota_freed(state);
  }
  return moved;
}

CloudSpilloverWorker::CloudSpilloverWorker(std::shared_ptr<AppState> state)
    : state_(std::move(state)), signal_(std::make_shared<CloudSpilloverSignal>()) {
  // Provided before the thread starts, so wakes sent during the start-up work are kept for the
  // first wait.
  state_->services->provide<CloudSpilloverSignal>(signal_);
  // The thread captures its own shared pointers instead of `this`, so the state and the signal
  // live as long as it runs.
  thread_ = std::thread([state = state_, signal = signal_] {
    // Versions brought back before their folder was recorded get it first (once; later
    // starts look only for those whose file was not found).
    spillover_record_old_versions(*state);
    while (!signal->stopping()) {
      const bool woken = signal->wait(kSpilloverInterval);
      // Tested again because the stop may have come during the wait; otherwise one more pass would
      // run.
      if (signal->stopping()) break;
      cloud_spillover_pass(*state, woken);
    }
  });
}

// A std::thread destroyed while still joinable ends the program, so the destructor has to join.
CloudSpilloverWorker::~CloudSpilloverWorker() { stop(); }

void CloudSpilloverWorker::stop() {
  // Signalled before the join, which would otherwise wait on a loop that never ends. A pass under
  // way finishes first, and the joinable test lets the destructor follow an explicit stop.
  signal_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelvo::history
