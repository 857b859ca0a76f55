// The local watcher's cost over a tree of 100 000 unchanged files, side by side in one
// run with the yardstick `find <tree> -printf '%s %T@\n' > /dev/null` (its CPU time
// from the child's resource usage):
//   walk: the watcher's full walk of the tree (local_watcher_scan: readdir and one stat
//         per file), the whole of what a cycle without change marks must do per file
//         besides its table lookup;
//   idle: one ask of the inotify change marks with nothing changed (what a cycle with
//         marks does instead of the walk);
//   full cycle: one whole LocalWatcher cycle without change marks (the walk plus the
//         change test against its table of remembered times);
//   idle cycle: one whole LocalWatcher cycle with change marks, nothing changed;
//   and the average cycle with marks, counting its periodic full walk.
// The counters give each CPU time (of the thread that runs it) and the ratios to find's,
// and how long the first walk's captures took before the timed cycles; a summary line
// follows.
// The tree lives in $KELVO_BENCH_DIR/watch-tree (kept for the next run) or in a
// temporary folder removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "core/app_state.h"
#include "core/data_paths.h"
#include "drives/drive_registry.h"
#include "watch/folder_change_marks.h"
#include "watch/folder_walk.h"
#include "watch/local_watcher.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using namespace kelvo::watch;

// 10 x 10 x 10 leaf folders of 100 files each, three levels deep.
constexpr int kFanOut = 10;
constexpr int kFilesPerFolder = 100;
constexpr size_t kTreeFiles = size_t{kFanOut} * kFanOut * kFanOut * kFilesPerFolder;

// The CPU time of the calling thread: the walk, the marks and the watcher's cycles
// (whose captures run on the watcher's own thread, capture_workers 1) run there, while
// the process's time would add whatever else the process's threads did meanwhile.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double rusage_seconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The tree, made once per process (or found complete in $KELVO_BENCH_DIR). Every file
// is dated 2020, so a watcher first seeing it only remembers it.
class BenchTree {
 public:
  static BenchTree& get() {
    static BenchTree tree;
    return tree;
  }
  const fs::path& root() const { return root_; }
  bool ok() const { return ok_; }

 private:
  BenchTree() {
    if (const char* given = std::getenv("KELVO_BENCH_DIR"); given != nullptr && *given != '\0') {
      base_ = given;
    } else {
      std::string pattern = (fs::temp_directory_path() / "kelvo-watch-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return;
      base_ = pattern;
      owned_ = true;
    }
    root_ = base_ / "watch-tree";
    const fs::path done = base_ / "watch-tree.complete";
    if (fs::exists(done)) {
      ok_ = true;
    } else if (make()) {
      if (std::FILE* complete = std::fopen(done.c_str(), "w")) std::fclose(complete);
      ok_ = true;
    }
  }
  ~BenchTree() {
    std::error_code ignored;
    if (owned_) fs::remove_all(base_, ignored);
  }

  bool make() {
    std::error_code error;
    fs::remove_all(root_, error);
    const timespec old[2] = {{1'577'836'800, 0}, {1'577'836'800, 0}};  // 2020-01-01
    for (int a = 0; a < kFanOut; ++a) {
      for (int b = 0; b < kFanOut; ++b) {
        for (int c = 0; c < kFanOut; ++c) {
          const fs::path folder =
              root_ / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c));
          if (!fs::create_directories(folder, error) && error) return false;
          for (int f = 0; f < kFilesPerFolder; ++f) {
            const fs::path file = folder / ("file-" + std::to_string(f) + ".txt");
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            const bool written = ::write(fd, "kelvo bench file", 16) == 16 && ::futimens(fd, old) == 0;
            ::close(fd);
            if (!written) return false;
          }
        }
      }
    }
    return true;
  }

  fs::path base_;
  fs::path root_;
  bool owned_ = false;
  bool ok_ = false;
};

// The CPU time (user + system) of one find over the tree, its output thrown away.
double find_cpu_seconds(const fs::path& tree) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string tree_text = tree.string();
  char find_name[] = "find";
  char printf_flag[] = "-printf";
  char format[] = "%s %T@\n";
  char* argv[] = {find_name, tree_text.data(), printf_flag, format, nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return rusage_seconds(usage);
}

// Whole watcher cycles over the tree with nothing changed, each on a real
// application state (a temporary data root) with the tree registered as a mounted
// local drive: `full` without change marks (the walk and the per-file change test
// against the watcher's table), `idle` with them (its periodic full walk reported
// apart, see `full_walk_every`). Each runs its first cycles here: the first walk's
// catch-up records every file (all dated 2020, none in the history), over as many
// cycles as the capture budget needs, before any cycle is timed.
class CycleUnderTest {
 public:
  explicit CycleUnderTest(const fs::path& tree) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-watch-bench-data-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    data_root_ = pattern;
    state_ = make_app_state(data_root_);
    if (!ensure_data_layout(data_root_).ok()) return;
    NewDrive drive;
    drive.name = "Bench";
    drive.type = "local";
    drive.local_mount_path = tree.string();
    IoResult<ValidNewDrive> valid = validate_new_drive(drive);
    if (!valid.ok()) return;
    IoResult<Drive> created = create_drive_from_new(data_root_, valid.value());
    if (!created.ok() || !set_drive_mounted(data_root_, created.value().id, true, std::nullopt).ok()) return;
    LocalWatcherOptions without_marks;
    without_marks.use_change_marks = false;
    full_ = std::make_unique<LocalWatcher>(state_, without_marks);
    idle_ = std::make_unique<LocalWatcher>(state_, LocalWatcherOptions{});
    // The first walk's captures (every file is new to the history: the catch-up records
    // each) are done before anything is timed, over as many cycles as their budget
    // needs, so the timed cycles are those of a watcher with nothing left to capture.
    const auto drain_start = std::chrono::steady_clock::now();
    for (LocalWatcher* watcher : {full_.get(), idle_.get()}) {
      watcher->run_cycle();
      while (watcher->has_backlog()) watcher->run_cycle();
    }
    captures_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_start).count();
    recorded_ = full_->versions_recorded() + idle_->versions_recorded();
  }
  ~CycleUnderTest() {
    full_.reset();
    idle_.reset();
    state_.reset();
    std::error_code ignored;
    if (!data_root_.empty()) fs::remove_all(data_root_, ignored);
  }
  bool ok() const { return full_ && idle_; }
  void full() { full_->run_cycle(); }
  void idle() { idle_->run_cycle(); }
  // The watcher with marks walks everything once in this many cycles.
  static uint32_t full_walk_every() { return LocalWatcherOptions{}.full_walk_every; }
  // How long the first walk's captures took (wall), and how many versions they recorded.
  double captures_s() const { return captures_s_; }
  uint64_t recorded() const { return recorded_; }

 private:
  double captures_s_ = 0;
  uint64_t recorded_ = 0;
  fs::path data_root_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<LocalWatcher> full_;
  std::unique_ptr<LocalWatcher> idle_;
};

void BM_WatchCycleVsFind(benchmark::State& state) {
  BenchTree& tree = BenchTree::get();
  if (!tree.ok()) {
    state.SkipWithError("the tree of 100 000 files could not be made");
    return;
  }
  FolderScan scan;
  FolderChangeMarksOptions no_periodic_walk;  // measured here on its own
  no_periodic_walk.full_walk_every = 0;
  FolderChangeMarks marks(tree.root(), no_periodic_walk);
  CycleUnderTest cycles(tree.root());
  if (!cycles.ok()) {
    state.SkipWithError("the watcher's data root or drive could not be set up");
    return;
  }
  // Warm the caches and the reusable buffers; the first ask sets the watches up.
  if (find_cpu_seconds(tree.root()) < 0 || !local_watcher_scan(tree.root(), scan).ok() || scan.size() != kTreeFiles) {
    state.SkipWithError("find or the walk failed, or the walk missed files");
    return;
  }
  const double arm_start = thread_cpu_seconds();
  const bool armed = marks.take_changes().walk_everything == WalkEverythingReason::first_use;
  const double arm_s = thread_cpu_seconds() - arm_start;
  if (!armed) {
    state.SkipWithError("the change marks could not be set up");
    return;
  }

  constexpr int kIdleAsks = 1000;
  double find_s = 0, walk_s = 0, idle_s = 0, full_cycle_s = 0, idle_cycle_s = 0;
  bool idle_marked_nothing = true;
  // Full walks of the watcher with marks come back on cycles 31, 61, ...: stay below.
  static_assert(5 + 1 < 30);
  for (auto _ : state) {
    const double found = find_cpu_seconds(tree.root());
    double t0 = thread_cpu_seconds();
    IoStatus walked = local_watcher_scan(tree.root(), scan);
    double t1 = thread_cpu_seconds();
    for (int ask = 0; ask < kIdleAsks; ++ask) {
      FolderChanges changes = marks.take_changes();
      idle_marked_nothing = idle_marked_nothing && !changes.walk_all() && changes.folders.empty();
    }
    double t2 = thread_cpu_seconds();
    cycles.full();
    double t3 = thread_cpu_seconds();
    cycles.idle();
    double t4 = thread_cpu_seconds();
    if (found < 0 || !walked.ok()) {
      state.SkipWithError("find or the walk failed");
      return;
    }
    find_s += found;
    walk_s += t1 - t0;
    idle_s += (t2 - t1) / kIdleAsks;
    full_cycle_s += t3 - t2;
    idle_cycle_s += t4 - t3;
    state.SetIterationTime(t1 - t0);
  }
  if (!idle_marked_nothing) state.SkipWithError("an idle ask reported changes");
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(scan.size());
  state.counters["first_captures_s"] = cycles.captures_s();
  state.counters["first_captures"] = static_cast<double>(cycles.recorded());
  state.counters["watches"] = static_cast<double>(marks.watch_count());
  state.counters["arm_cpu_ms"] = arm_s * 1e3;
  state.counters["find_cpu_ms"] = find_s / n * 1e3;
  state.counters["walk_cpu_ms"] = walk_s / n * 1e3;
  state.counters["idle_cpu_us"] = idle_s / n * 1e6;
  state.counters["walk_per_find"] = walk_s / find_s;
  state.counters["idle_per_find"] = idle_s / find_s;
  std::printf("watch cycle vs find over %zu files: find %.1f ms CPU, walk %.1f ms (%.2f x find), "
              "idle marks ask %.2f us (%.5f %% of find), setting up %zu watches %.1f ms once",
              scan.size(), find_s / n * 1e3, walk_s / n * 1e3, walk_s / find_s, idle_s / n * 1e6,
              100.0 * idle_s / find_s, marks.watch_count(), arm_s * 1e3);
  // A watcher with marks walks everything once every `every` cycles: its cost per
  // cycle on average.
  const double every = CycleUnderTest::full_walk_every();
  const double averaged_s = every > 0 ? idle_cycle_s * (every - 1) / every + full_cycle_s / every : idle_cycle_s;
  state.counters["full_cycle_cpu_ms"] = full_cycle_s / n * 1e3;
  state.counters["full_cycle_per_find"] = full_cycle_s / find_s;
  state.counters["idle_cycle_cpu_us"] = idle_cycle_s / n * 1e6;
  state.counters["idle_cycle_per_find"] = idle_cycle_s / find_s;
  state.counters["marks_cycle_avg_per_find"] = averaged_s / find_s;
  std::printf("; watcher cycle without marks %.1f ms (%.2f x find), idle cycle with marks %.1f us (%.4f %% of find),"
              " with its full walk every %.0f cycles %.2f %% of find on average\n",
              full_cycle_s / n * 1e3, full_cycle_s / find_s, idle_cycle_s / n * 1e6, 100.0 * idle_cycle_s / find_s,
              every, 100.0 * averaged_s / find_s);
}
BENCHMARK(BM_WatchCycleVsFind)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
