// One save of a 1 MiB file recorded as a version (record_local_version, reason "saved",
// from the file on disk) in a history that already holds /100, /10000 or /40000 versions, with
// the timeline archive and its activity catalogue installed as in the program, and each
// version's stored file in the file's history folder. Beside
// the wall time per capture, two counts per capture: the history documents parsed on
// the capturing thread ("parses") and the archive version rows written ("archive_rows").
// Each iteration saves new content, so the history grows by one version per capture;
// the preferences keep every version (no cap per file, no tiers). The goal: the save at 40 000
// versions costs at most 3x the one at 100 (1.5x through the program's services).
//
// Both install the program's services (make_program_services: the relink on capture, the
// archive and catalogue, the kept documents) and the thumbnail worker's job: each timed
// capture includes drawing and recording the thumbnails it queued, which kelvo-invoke
// waits for before it exits. The figure is the save as the program makes it.
//
// And the capture of a new small file (1 KiB, its first version) beside /100, /10000
// or /100000 versions of other files (100 a file: 1, 100 or 1 000 history documents),
// each written through the history store with the archive installed, so the archive and
// the activity catalogue hold them as the program's would. The goal: the capture at
// 100 000 versions elsewhere costs at most 1.2× the one at 100.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/program_services.h"
#include "archive/archive_writers.h"
#include "archive/timeline_archive_install.h"
#include "base/atomic_file.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/documents/document_journal.h"
#include "history/documents/kept_documents.h"
#include "history/documents/orphan_files.h"
#include "history/documents/swept_folder_marker.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "core/history_root.h"
#include "history/documents/document_persist.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/versions/version_paths.h"
#include "previews/version_thumb_job.h"
#include "previews/version_thumb_queue.h"
#include "seeded_bytes.h"
#include "settings/app_preferences.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

constexpr std::string_view kCaptureDrive = "drive_local_1";
constexpr std::string_view kCaptureFile = "포스터/poster.psd";
constexpr size_t kCaptureBytes = size_t{1} << 20;
// 2026-01-01 00:00:00 UTC; the seeded versions lie one minute apart before it.
constexpr uint64_t kSeededNewestMs = 1767225600000;

// The thumbnail worker's queue, run on the capturing thread once the capture returned:
// the worker's own job (run_version_thumb_job) for each job queued, without its thread and
// its once-a-second announcement (a process that captures once, as kelvo-invoke, never
// waits for that window; a bench that captures 20 times in a row would).
class ThumbJobsAfterCapture final : public previews::VersionThumbQueue {
 public:
  void enqueue(previews::VersionThumbJob job, previews::ThumbQueuePriority) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  void run_all(const AppState& state) {
    std::vector<previews::VersionThumbJob> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (const auto& job : jobs) (void)previews::run_version_thumb_job(state, job);
  }

 private:
  std::mutex mutex_;
  std::vector<previews::VersionThumbJob> jobs_;
};

// The application state over `root` with the program's services (make_program_services)
// and the thumbnail jobs, as kelvo-invoke and the desktop program set them up.
std::shared_ptr<AppState> with_program_services(const fs::path& root) {
  auto state = make_app_state(root);
  state->services = make_program_services(nullptr, /*memory_keyring=*/true);
  auto jobs = std::make_shared<ThumbJobsAfterCapture>();
  state->services->provide<ThumbJobsAfterCapture>(jobs);
  state->services->provide<previews::VersionThumbQueue>(jobs);
  return state;
}

// The thumbnails the capture queued, drawn and recorded.
void draw_thumbnails(const AppState& state) {
  if (auto* jobs = state.services->find<ThumbJobsAfterCapture>()) jobs->run_all(state);
}

// Writes the data root's drives.json with one mounted local drive over `work`.
bool mount_local_drive(const fs::path& root, const fs::path& work) {
  Drive drive;
  drive.id = std::string(kCaptureDrive);
  drive.name = "작업";
  drive.type = "local";
  drive.status = "online";
  drive.local_mount_path = work.string();
  drive.mounted = true;
  DrivesFile drives;
  drives.drives = {drive};
  return drives_json_write(root, kDrivesFileRel, drives).ok();
}

// A data root with one mounted local drive and one file whose history holds `versions`
// versions, written through the history store with the archive installed (so the
// archive and the catalogue hold them too), and the file itself on the drive.
struct LongHistory {
  fs::path base;
  fs::path work_file;
  std::shared_ptr<AppState> state;
  std::string error;
  std::string content;
  uint64_t saves = 0;

  explicit LongHistory(size_t versions) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-capture-history-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary folder";
      return;
    }
    base = pattern;
    const fs::path root = base / "data";
    const fs::path work = base / "work";
    std::error_code ec;
    fs::create_directories(root, ec);
    fs::create_directories(work / "포스터", ec);
    // Every version kept, as a designer who keeps the whole history has it: no cap, and
    // no tiers (the default preset keeps 24 versions of the last 15 minutes, so from the
    // 25th save of a run on every save would also drop one).
    if (!app_preferences_update(root, [](AppPreferences& prefs) {
          prefs.max_versions_per_file = 0;
          prefs.adaptive_snapshot.tiered_gc_enabled = false;
          return true;
        }).ok()) {
      error = "preferences";
      return;
    }
    state = with_program_services(root);

    if (!mount_local_drive(root, work)) {
      error = "drives.json";
      return;
    }

    history::LocalHistory doc = history::new_local_history(std::string(kCaptureDrive), std::string(kCaptureFile));
    const fs::path history_folder = kelvo::history_root(root);
    for (size_t i = 0; i < versions; ++i) {
      history::LocalHistoryVersion v;
      char id[64];
      std::snprintf(id, sizeof id, "ev_seed_%06zu", i);
      v.id = id;
      v.timestamp_ms = kSeededNewestMs - (versions - i) * 60000;
      v.reason = i % 5 == 0 ? "manual_backup" : "auto_saved";
      v.size_bytes = kCaptureBytes;
      v.snapshot_rel = history::version_snapshot_rel_path(kCaptureDrive, kCaptureFile, v.id);
      // Each version's stored file lies in the folder, as in a real history (empty: only
      // the folder's listing and the names matter here).
      auto stored = history::history_rel_to_abs(history_folder, v.snapshot_rel);
      if (!stored.ok()) {
        error = "stored path";
        return;
      }
      if (i == 0) fs::create_directories(stored->parent_path(), ec);
      if (std::FILE* f = std::fopen(stored->c_str(), "wb")) std::fclose(f);
      v.branch_id = std::string("main");
      v.commit_kind = std::string("snapshot");
      doc.versions.push_back(std::move(v));
    }
    std::reverse(doc.versions.begin(), doc.versions.end());  // newest first
    const auto config = history::load_history_storage_pools_config(root);
    if (!history::local_history_persist(*state, history::local_history_rel_path(kCaptureDrive, kCaptureFile), doc,
                                        config)
             .ok()) {
      error = "history document";
      return;
    }
    work_file = work / std::string(kCaptureFile);
    content = bench::seeded_bytes(kCaptureBytes, 67);
  }
  ~LongHistory() {
    state.reset();
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }

  // The designer saves again: a few bytes of the file change.
  bool save_again() {
    ++saves;
    std::snprintf(content.data() + 4096, 32, "save %llu", static_cast<unsigned long long>(saves));
    return write_file_atomic_at(work_file, content).ok();
  }
};

LongHistory& long_history(size_t versions) {
  // KELVO_BENCH_HISTORY_JOURNAL=off writes every save whole, as before the journal, for
  // a run beside one with it.
  static const bool journal_off = [] {
    const char* mode = std::getenv("KELVO_BENCH_HISTORY_JOURNAL");
    if (mode != nullptr && std::string_view(mode) == "off")
      history::history_journal_set_min_versions_for_testing(std::numeric_limits<size_t>::max());
    return true;
  }();
  (void)journal_off;
  static std::map<size_t, std::unique_ptr<LongHistory>> made;
  auto& slot = made[versions];
  if (!slot) slot = std::make_unique<LongHistory>(versions);
  return *slot;
}

void BM_CaptureOneMiBSaveInALongHistory(benchmark::State& run) {
  LongHistory& history = long_history(static_cast<size_t>(run.range(0)));
  if (!history.error.empty()) {
    run.SkipWithError(history.error.c_str());
    return;
  }
  uint64_t parses = 0;
  uint64_t rows = 0;
  for (auto _ : run) {
    run.PauseTiming();
    if (!history.save_again()) {
      run.SkipWithError("the working file could not be written");
      return;
    }
    capture::RecordVersionRequest request;
    request.drive_id = std::string(kCaptureDrive);
    request.file_name = std::string(kCaptureFile);
    request.reason = "saved";
    request.source_path = history.work_file;
    const uint64_t parses_before = history::local_history_parses_on_this_thread();
    const uint64_t rows_before = archive::timeline_archive_version_rows_written_on_this_thread();
    run.ResumeTiming();
    auto recorded = capture::record_local_version(*history.state, request);
    draw_thumbnails(*history.state);
    run.PauseTiming();
    if (!recorded.ok() || !recorded->is_new) {
      const std::string why = "the save was not recorded as a new version (" +
                              (recorded.ok() ? std::string("a duplicate") : recorded.error().message) + ")";
      run.SkipWithError(why.c_str());
      return;
    }
    parses += history::local_history_parses_on_this_thread() - parses_before;
    rows += archive::timeline_archive_version_rows_written_on_this_thread() - rows_before;
    run.ResumeTiming();
  }
  run.counters["parses"] = benchmark::Counter(static_cast<double>(parses), benchmark::Counter::kAvgIterations);
  run.counters["archive_rows"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CaptureOneMiBSaveInALongHistory)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

// The same save as the first of a process (kelvo-invoke's, a program just started):
// nothing is kept parsed from an earlier save (the kept documents start empty), and no
// folder is known swept in this process. The second argument: 1 the folder's marker
// as the last save left it, 0 the marker removed before each save (every first save
// of a process lists the folder, as before the marker), 2 the marker kept but no
// longer saying the document is as saved (the load then does not start tracked, as
// before it could). "folder_listings" counts the history folders the orphan removal
// listed a save.
void BM_CaptureOneMiBSaveInAFreshProcess(benchmark::State& run) {
  LongHistory& history = long_history(static_cast<size_t>(run.range(0)));
  if (!history.error.empty()) {
    run.SkipWithError(history.error.c_str());
    return;
  }
  const bool keep_marker = run.range(1) != 0;
  const bool as_saved = run.range(1) == 1;
  const auto resolved = history::history_rel_to_abs(kelvo::history_root(history.state->root),
                                                    history::local_history_rel_path(kCaptureDrive, kCaptureFile));
  const fs::path document = resolved.ok() ? *resolved : fs::path();
  uint64_t parses = 0;
  uint64_t listings = 0;
  for (auto _ : run) {
    run.PauseTiming();
    if (!history.save_again()) {
      run.SkipWithError("the working file could not be written");
      return;
    }
    history::install_kept_history_documents(*history.state->services);
    history::local_history_forget_swept_for_testing();
    if (!keep_marker) {
      std::error_code ignored;
      fs::remove(history::history_swept_marker_path(document), ignored);
    }
    if (keep_marker && !as_saved) {
      // Rewritten in place: the folder's stamp stays, so the marker still holds.
      std::string text;
      {
        std::ifstream in(history::history_swept_marker_path(document));
        text.assign(std::istreambuf_iterator<char>(in), {});
      }
      constexpr std::string_view kAsSaved = ",\"asSaved\":true";
      if (const size_t at = text.find(kAsSaved); at != std::string::npos) {
        text.erase(at, kAsSaved.size());
        std::ofstream(history::history_swept_marker_path(document), std::ios::in | std::ios::out | std::ios::trunc)
            << text;
      }
    }
    const uint64_t listings_before = history::local_history_folder_sweeps_on_this_thread();
    capture::RecordVersionRequest request;
    request.drive_id = std::string(kCaptureDrive);
    request.file_name = std::string(kCaptureFile);
    request.reason = "saved";
    request.source_path = history.work_file;
    const uint64_t parses_before = history::local_history_parses_on_this_thread();
    run.ResumeTiming();
    auto recorded = capture::record_local_version(*history.state, request);
    draw_thumbnails(*history.state);
    run.PauseTiming();
    if (!recorded.ok() || !recorded->is_new) {
      run.SkipWithError("the save was not recorded as a new version");
      return;
    }
    parses += history::local_history_parses_on_this_thread() - parses_before;
    listings += history::local_history_folder_sweeps_on_this_thread() - listings_before;
    run.ResumeTiming();
  }
  run.counters["parses"] = benchmark::Counter(static_cast<double>(parses), benchmark::Counter::kAvgIterations);
  run.counters["folder_listings"] =
      benchmark::Counter(static_cast<double>(listings), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CaptureOneMiBSaveInAFreshProcess)
    ->Args({100, 0})
    ->Args({40000, 0})
    ->Args({100, 1})
    ->Args({40000, 2})
    ->Args({40000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();

// A data root with one mounted local drive and `versions` versions in other files'
// histories, 100 a file.
struct BusyDataRoot {
  fs::path base;
  fs::path work;
  std::shared_ptr<AppState> state;
  std::string error;
  uint64_t made = 0;

  explicit BusyDataRoot(size_t versions) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-capture-busy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary folder";
      return;
    }
    base = pattern;
    const fs::path root = base / "data";
    work = base / "work";
    std::error_code ec;
    fs::create_directories(root, ec);
    fs::create_directories(work / "새 파일", ec);
    state = with_program_services(root);
    if (!mount_local_drive(root, work)) {
      error = "drives.json";
      return;
    }
    constexpr size_t kPerFile = 100;
    const auto config = history::load_history_storage_pools_config(root);
    for (size_t f = 0; f * kPerFile < versions; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "작업/file_%04zu.psd", f);
      history::LocalHistory doc = history::new_local_history(std::string(kCaptureDrive), name);
      const std::string folder = "History/local/" + std::string(kCaptureDrive) + "/" + name;
      for (size_t i = 0; i < kPerFile && f * kPerFile + i < versions; ++i) {
        history::LocalHistoryVersion v;
        char id[64];
        std::snprintf(id, sizeof id, "ev_busy_%04zu_%03zu", f, i);
        v.id = id;
        v.timestamp_ms = kSeededNewestMs - (f * kPerFile + i) * 60000;
        v.reason = i % 7 == 0 ? "manual_backup" : "auto_saved";
        v.note = i % 11 == 0 ? "보낸 시안" : "";
        v.size_bytes = 4096;
        v.snapshot_rel = folder + "/" + v.id + ".psd";
        v.branch_id = std::string("main");
        v.commit_kind = std::string("snapshot");
        doc.versions.push_back(std::move(v));
      }
      if (!history::local_history_persist(*state, history::local_history_rel_path(kCaptureDrive, name), doc, config)
               .ok()) {
        error = "history document";
        return;
      }
    }
  }
  ~BusyDataRoot() {
    state.reset();
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }

  // A new small file the designer just saved; its name.
  std::string new_file() {
    char name[64];
    std::snprintf(name, sizeof name, "새 파일/note_%05llu.txt", static_cast<unsigned long long>(++made));
    std::string content = bench::seeded_bytes(1024, static_cast<uint32_t>(made));
    if (!write_file_atomic_at(work / name, content).ok()) return {};
    return name;
  }
};

void BM_CaptureNewSmallFileWithVersionsElsewhere(benchmark::State& run) {
  static std::map<size_t, std::unique_ptr<BusyDataRoot>> made;
  auto& slot = made[static_cast<size_t>(run.range(0))];
  if (!slot) slot = std::make_unique<BusyDataRoot>(static_cast<size_t>(run.range(0)));
  BusyDataRoot& root = *slot;
  if (!root.error.empty()) {
    run.SkipWithError(root.error.c_str());
    return;
  }
  for (auto _ : run) {
    run.PauseTiming();
    const std::string name = root.new_file();
    if (name.empty()) {
      run.SkipWithError("the new file could not be written");
      return;
    }
    capture::RecordVersionRequest request;
    request.drive_id = std::string(kCaptureDrive);
    request.file_name = name;
    request.reason = "saved";
    request.source_path = root.work / name;
    run.ResumeTiming();
    auto recorded = capture::record_local_version(*root.state, request);
    draw_thumbnails(*root.state);
    run.PauseTiming();
    if (!recorded.ok() || !recorded->is_new) {
      run.SkipWithError("the new file was not recorded");
      return;
    }
    run.ResumeTiming();
  }
}
BENCHMARK(BM_CaptureNewSmallFileWithVersionsElsewhere)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

}  // namespace
