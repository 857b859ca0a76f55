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
// And the same save as the user meets it: the real kelvo-invoke's checkpoint run as a
// child process in a history of /100 or /40000 versions, its wall time and CPU a process
// (BM_CheckpointOneMiBSaveThroughKelvoInvoke, below).
//
// And the capture of a new small file (1 KiB, its first version) beside /100, /10000
// or /100000 versions of other files (100 a file: 1, 100 or 1 000 history documents),
// each written through the history store with the archive installed, so the archive and
// the activity catalogue hold them as the program's would. The goal: the capture at
// 100 000 versions elsewhere costs at most 1.2× the one at 100.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <map>
#include <tuple>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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
#include "support/image_test_files.h"
#include "support/scoped_time_zone.h"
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

// Where a long history's data root lies and what its file is: by default the bench's own
// data root and the 1 MiB file; for a run of kelvo-invoke, the data root where the program
// finds it under a private XDG_DATA_HOME, and optionally a small PNG (whose thumbnail is
// drawn from the picture) instead.
struct HistoryLayout {
  std::string file_name = std::string(kCaptureFile);
  fs::path data_rel = "data";
  bool png = false;
  bool text = false;  // a writer's text file (its save compares with the prior content)
};

// A writer's text of about 64 KiB whose line `save` tells save `save` from the others.
std::string written_text(uint64_t save) {
  std::string text = "# 원고\n\n";
  for (int line = 0; line < 800; ++line)
    text += "문단 " + std::to_string(line) + ": 오늘 쓴 문장이 이어진다, and the next sentence goes on.\n";
  text += "마지막 저장 " + std::to_string(save) + "\n";
  return text;
}

// A small PNG whose pixels tell save `save` from the others.
std::string painted_png(uint64_t save) {
  return kelvo::testing::make_test_png(256, 256, [save](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x + save), static_cast<uint8_t>(y),
                                  static_cast<uint8_t>(save * 7)};
  });
}

// A data root with one mounted local drive and one file whose history holds `versions`
// versions, written through the history store with the archive installed (so the
// archive and the catalogue hold them too), and the file itself on the drive.
struct LongHistory {
  fs::path base;
  fs::path root;
  fs::path work_file;
  HistoryLayout layout;
  std::shared_ptr<AppState> state;
  std::string error;
  std::string content;
  uint64_t saves = 0;

  explicit LongHistory(size_t versions, HistoryLayout given = {}) : layout(std::move(given)) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-capture-history-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary folder";
      return;
    }
    base = pattern;
    root = base / layout.data_rel;
    const fs::path work = base / "work";
    work_file = work / layout.file_name;
    std::error_code ec;
    fs::create_directories(root, ec);
    fs::create_directories(work_file.parent_path(), ec);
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

    const std::string_view file_name = layout.file_name;
    history::LocalHistory doc = history::new_local_history(std::string(kCaptureDrive), layout.file_name);
    const fs::path history_folder = kelvo::history_root(root);
    for (size_t i = 0; i < versions; ++i) {
      history::LocalHistoryVersion v;
      char id[64];
      std::snprintf(id, sizeof id, "ev_seed_%06zu", i);
      v.id = id;
      v.timestamp_ms = kSeededNewestMs - (versions - i) * 60000;
      v.reason = i % 5 == 0 ? "manual_backup" : "auto_saved";
      v.size_bytes = kCaptureBytes;
      v.snapshot_rel = history::version_snapshot_rel_path(kCaptureDrive, file_name, v.id);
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
    if (!history::local_history_persist(*state, history::local_history_rel_path(kCaptureDrive, file_name), doc,
                                        config)
             .ok()) {
      error = "history document";
      return;
    }
    content = layout.png ? painted_png(0) : layout.text ? written_text(0) : bench::seeded_bytes(kCaptureBytes, 67);
  }
  ~LongHistory() {
    state.reset();
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }

  // The designer saves again: a few bytes of the file change.
  bool save_again() {
    ++saves;
    if (layout.png)
      content = painted_png(saves);
    else if (layout.text)
      content = written_text(saves);
    else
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

// The same save as the user meets it through kelvo-invoke: the real program run as a
// child process, "history_create_user_checkpoint" on the drive's file (the manual
// checkpoint a user asks for), in a data root holding a history of /100 or /40000 versions
// seeded as above with the program's services. The child gets a private HOME and XDG
// folders, XDG_DATA_HOME naming the folder the program takes its data root from, and
// secrets in memory. Each iteration writes one new save of the file (untimed), then times
// the whole process, from its start to its end, which includes its start-up, the capture,
// the reply and the thumbnail it waits for; "cpu_ms" is the child's user and system time
// (wait4). The second argument: 0 the 1 MiB file (no picture: its thumbnail is not drawn),
// 1 a small PNG (its thumbnail is drawn), 2 a writer's 64 KiB Markdown text (its save
// reads the prior content to compare with).
// The row at 40 000 prints "per_100", its wall time over the row at 100's, beside "goal"
// (1.5). One untimed checkpoint before the timed ones leaves the history as an earlier
// run of the program would. KELVO_BENCH_INVOKE names another kelvo-invoke to run (a base
// build, for a before and after).
fs::path invoke_program() {
  if (const char* given = std::getenv("KELVO_BENCH_INVOKE"); given != nullptr && *given != '\0') return given;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "../src/app/kelvo-invoke";
}

// `seed_zone`, when given, is the local zone the history is seeded in (its archive and
// catalogue keyed so); such a history is one of its own.
// `kind`: 0 the 1 MiB file, 1 a small PNG, 2 a writer's text file.
LongHistory& invoke_history(size_t versions, int kind, const std::string& seed_zone = {}) {
  static std::map<std::tuple<size_t, int, std::string>, std::unique_ptr<LongHistory>> made;
  auto& slot = made[{versions, kind, seed_zone}];
  if (!slot) {
    HistoryLayout layout;
    layout.data_rel = fs::path("xdg-data") / "app.kelvo.desktop" / "KELVO";
    layout.png = kind == 1;
    layout.text = kind == 2;
    if (layout.png) layout.file_name = "포스터/poster.png";
    if (layout.text) layout.file_name = "원고/chapter.md";
    std::optional<testing::ScopedTimeZone> zone;
    if (!seed_zone.empty()) zone.emplace(seed_zone.c_str());
    slot = std::make_unique<LongHistory>(versions, layout);
    // The program is the only one over the data root from here on.
    slot->state.reset();
    std::error_code ec;
    fs::create_directories(slot->base / "home" / "config", ec);
    fs::create_directories(slot->base / "home" / "cache", ec);
    fs::create_directories(slot->base / "home" / "run", ec);
    fs::permissions(slot->base / "home" / "run", fs::perms::owner_all, ec);
  }
  return *slot;
}

struct ProcessRun {
  bool ok = false;
  double wall_s = 0;
  double cpu_s = 0;
};

// Runs kelvo-invoke's checkpoint of the history's file in a process of its own, in
// the local zone `zone` (a TZ value) when one is given.
ProcessRun run_invoke_checkpoint(const LongHistory& history, const std::string& zone = {}) {
  const fs::path home = history.base / "home";
  const fs::path reply = history.base / "reply.json";
  const fs::path errors = history.base / "invoke.err";
  const char* path_env = std::getenv("PATH");
  std::vector<std::string> env = {
      "PATH=" + std::string(path_env != nullptr ? path_env : "/usr/bin:/bin"),
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (history.base / "xdg-data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "KELVO_INVOKE_MEMORY_KEYRING=1",
  };
  if (!zone.empty()) env.push_back("TZ=" + zone);
  const std::string program = invoke_program().string();
  const std::string args = "{\"driveId\":\"" + std::string(kCaptureDrive) + "\",\"fileName\":\"" +
                           history.layout.file_name + "\"}";
  std::vector<std::string> argv = {program, "history_create_user_checkpoint", args};
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, reply.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProcessRun result;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return result;
  result.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  result.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::ifstream in(reply);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.find("\"id\"") != std::string::npos;
  return result;
}

// One timed checkpoint of the next save (`zone` as run_invoke_checkpoint), its wall and
// CPU time added to `wall` and `cpu`; false, the run skipped with why, when it failed.
bool timed_checkpoint(benchmark::State& run, LongHistory& history, const std::string& zone, double& wall,
                      double& cpu) {
  if (!history.save_again()) {
    run.SkipWithError("the working file could not be written");
    return false;
  }
  const ProcessRun once = run_invoke_checkpoint(history, zone);
  if (!once.ok) {
    run.SkipWithError("kelvo-invoke's checkpoint failed");
    return false;
  }
  run.SetIterationTime(once.wall_s);
  wall += once.wall_s;
  cpu += once.cpu_s;
  return true;
}

// The counters of a run of checkpoints that took `wall` and `cpu` in all: its CPU time
// a checkpoint, and beside 100 versions' `at_100` (wall, cpu a run; set by the run at
// 100) the times a run over it, against the goal of 1.5.
void set_checkpoint_counters(benchmark::State& run, size_t versions, double wall, double cpu,
                             std::pair<double, double>& at_100) {
  const double n = static_cast<double>(run.iterations());
  run.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / n);
  if (versions == 100) at_100 = {wall / n, cpu / n};
  if (versions != 100 && at_100.first > 0) {
    run.counters["per_100"] = benchmark::Counter(wall / n / at_100.first);
    run.counters["cpu_per_100"] = benchmark::Counter(cpu / n / at_100.second);
    run.counters["goal"] = benchmark::Counter(1.5);
  }
}

void BM_CheckpointOneMiBSaveThroughKelvoInvoke(benchmark::State& run) {
  const size_t versions = static_cast<size_t>(run.range(0));
  const int kind = static_cast<int>(run.range(1));
  LongHistory& history = invoke_history(versions, kind);
  if (!history.error.empty()) {
    run.SkipWithError(history.error.c_str());
    return;
  }
  if (!history.save_again() || !run_invoke_checkpoint(history).ok) {
    run.SkipWithError("kelvo-invoke's checkpoint failed (built beside the bench? see invoke.err)");
    return;
  }
  double wall = 0;
  double cpu = 0;
  for (auto _ : run) {
    if (!timed_checkpoint(run, history, {}, wall, cpu)) return;
  }
  static std::map<int, std::pair<double, double>> at_100;  // wall, cpu a run, per file type
  set_checkpoint_counters(run, versions, wall, cpu, at_100[kind]);
}
BENCHMARK(BM_CheckpointOneMiBSaveThroughKelvoInvoke)
    ->Args({100, 0})
    ->Args({40000, 0})
    ->Args({100, 1})
    ->Args({40000, 1})
    ->Args({100, 2})
    ->Args({40000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseManualTime();

// The same 1 MiB checkpoint through kelvo-invoke, each one the first save of a new local
// hour (whose catalogue entries, a new hour's, were once filed from the whole
// document). The history is seeded with the local clock 23 hours behind UTC, and each
// checkpoint's process runs with its clock one hour further ahead than the one before
// (TZ), so that every save falls in a local hour no version had yet: at most 47 saves a
// history, enough for three repetitions. The row at 40 000 prints "per_100" (wall) and
// "cpu_per_100" beside "goal" (1.5), as its neighbour above.
std::string hours_behind_utc_zone(int hours) {
  return "KLV" + std::string(hours >= 0 ? "+" : "-") + std::to_string(hours >= 0 ? hours : -hours);
}

void BM_CheckpointFirstSaveOfAnHourThroughKelvoInvoke(benchmark::State& run) {
  const size_t versions = static_cast<size_t>(run.range(0));
  constexpr int kSeedHoursBehind = 23;
  LongHistory& history = invoke_history(versions, 0, hours_behind_utc_zone(kSeedHoursBehind));
  if (!history.error.empty()) {
    run.SkipWithError(history.error.c_str());
    return;
  }
  static std::map<size_t, int> hours_behind;  // the zone of each history's next save
  if (hours_behind.count(versions) == 0) hours_behind[versions] = kSeedHoursBehind;
  const auto next_zone = [&]() -> std::optional<std::string> {
    if (--hours_behind[versions] < -24) return std::nullopt;
    return hours_behind_utc_zone(hours_behind[versions]);
  };
  // One untimed checkpoint, as the neighbour's (it too the first of its hour).
  const std::optional<std::string> first = next_zone();
  if (!first || !history.save_again() || !run_invoke_checkpoint(history, *first).ok) {
    run.SkipWithError("kelvo-invoke's checkpoint failed (built beside the bench? see invoke.err)");
    return;
  }
  double wall = 0;
  double cpu = 0;
  for (auto _ : run) {
    const std::optional<std::string> zone = next_zone();
    if (!zone) {
      run.SkipWithError("no local hour left ahead for a first save (at most 47 saves a history)");
      return;
    }
    if (!timed_checkpoint(run, history, *zone, wall, cpu)) return;
  }
  static std::pair<double, double> at_100;  // wall, cpu a run
  set_checkpoint_counters(run, versions, wall, cpu, at_100);
}
BENCHMARK(BM_CheckpointFirstSaveOfAnHourThroughKelvoInvoke)
    ->Arg(100)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseManualTime();

}  // namespace
