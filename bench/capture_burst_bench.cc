// A burst of new files reaching a protected folder, side by side in one run with the
// yardstick `cp -r` of the same tree to the same disk:
//   cp_s:       the wall time of `cp -r` of the tree (100 000 small files in 1 000
//               folders; KELVO_BURST_FILES sets another count) into a fresh folder;
//   captured_s: from the start of the same `cp -r` into the protected folder until the
//               local watcher (its own pauses, settle window, budget and workers, as the
//               program runs it, with the timeline archive installed) has recorded a
//               version of every file;
//   floor_s:    the floor of the stored layout, in the same run: for each file of the
//               tree, its read and only the writes a capture must make (its history
//               folder; the snapshot, the history document and a catalogue part, each
//               by a temporary file and a rename), two syncfs every 256 files (the
//               contents and documents, then the parts), no archive row, no settle
//               window;
//   goal_s:     10 x cp_s, the goal for captured_s;
//   edit_s:     a file that already has a history, edited right after the copy ends
//               (the watcher is then in the middle of the burst): the time until its new
//               version is recorded (goal: 5 s).
// The tree and the data root live in $KELVO_BENCH_DIR or a temporary folder, removed at
// the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "activity/activity_recorder.h"
#include "archive/timeline_archive_install.h"
#include "core/app_state.h"
#include "core/data_paths.h"
#include "drives/drive_registry.h"
#include "history/documents/kept_documents.h"
#include "history/documents/document_load.h"
#include "watch/capture_pool.h"
#include "watch/file_identity_relink.h"
#include "watch/local_watcher.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using Seconds = std::chrono::duration<double>;

size_t burst_files() {
  if (const char* given = std::getenv("KELVO_BURST_FILES"); given != nullptr && *given != '\0')
    return static_cast<size_t>(std::strtoull(given, nullptr, 10));
  return 100'000;
}

// Runs `cp -r from to` and waits for it; false when it failed.
bool copy_tree(const fs::path& from, const fs::path& to) {
  const std::string a = from.string();
  const std::string b = to.string();
  char* argv[] = {const_cast<char*>("cp"), const_cast<char*>("-r"), const_cast<char*>(a.c_str()),
                  const_cast<char*>(b.c_str()), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "cp", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_tree(const fs::path& root, size_t files) {
  const size_t folders = 1000;
  for (size_t n = 0; n < files; ++n) {
    const size_t folder = n % folders;
    const fs::path dir = root / ("a" + std::to_string(folder / 100)) / ("b" + std::to_string(folder / 10 % 10)) /
                         ("c" + std::to_string(folder % 10));
    if (n < folders) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return false;
    }
    std::ofstream out(dir / ("page-" + std::to_string(n) + ".txt"), std::ios::binary);
    out << "burst file " << n << '\n';
    if (!out) return false;
  }
  return true;
}

// The floor of the stored layout (above) for the tree at `source`, written under
// `into`; false when a write failed.
bool write_layout_floor(const fs::path& source, const fs::path& into, size_t files) {
  std::error_code ec;
  fs::create_directories(into / "parts", ec);
  if (ec) return false;
  const auto put = [](const fs::path& path, std::string_view bytes) {
    const fs::path temporary = path.string() + ".tmp";
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const bool written = ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(out);
    return written && ::rename(temporary.c_str(), path.c_str()) == 0;
  };
  const std::string document(1400, ' ');  // a one-version history document's size
  const std::string part(600, ' ');
  for (size_t n = 0; n < files; ++n) {
    const size_t folder = n % 1000;
    const fs::path file = source / ("a" + std::to_string(folder / 100)) / ("b" + std::to_string(folder / 10 % 10)) /
                          ("c" + std::to_string(folder % 10)) / ("page-" + std::to_string(n) + ".txt");
    char bytes[4096];
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    (void)::fstat(in, &st);
    const ssize_t got = ::read(in, bytes, sizeof bytes);
    ::close(in);
    if (got < 0) return false;
    const fs::path history = into / ("h" + std::to_string(n));
    if (::mkdir(history.c_str(), 0700) != 0) return false;
    if (!put(history / "ev.bin", std::string_view(bytes, static_cast<size_t>(got))) ||
        !put(history / "history.json", document) || !put(into / "parts" / ("p" + std::to_string(n)), part))
      return false;
    if (n % 256 == 255 || n + 1 == files) {
      const int folder_fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder_fd < 0) return false;
      const bool synced = ::syncfs(folder_fd) == 0 && ::syncfs(folder_fd) == 0;
      ::close(folder_fd);
      if (!synced) return false;
    }
  }
  return true;
}

void BM_BurstOfNewFilesVsCp(benchmark::State& run) {
  const size_t files = burst_files();
  fs::path base;
  if (const char* given = std::getenv("KELVO_BENCH_DIR"); given != nullptr && *given != '\0') {
    base = fs::path(given) / "burst";
  } else {
    std::string pattern = (fs::temp_directory_path() / "kelvo-burst-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return run.SkipWithError("no temporary folder");
    base = pattern;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  const fs::path source = base / "source";
  const fs::path data = base / "data";
  const fs::path work = base / "work";
  fs::create_directories(data, ec);
  fs::create_directories(work, ec);
  if (!make_tree(source, files)) return run.SkipWithError("cannot write the tree");

  for (auto _ : run) {
    // The yardstick: the same copy to the same disk, nobody watching.
    const auto cp_start = std::chrono::steady_clock::now();
    if (!copy_tree(source, base / "plain-copy")) return run.SkipWithError("cp -r failed");
    const double cp_s = Seconds(std::chrono::steady_clock::now() - cp_start).count();
    const auto floor_start = std::chrono::steady_clock::now();
    if (!write_layout_floor(source, base / "floor", files)) return run.SkipWithError("the layout's floor failed");
    const double floor_s = Seconds(std::chrono::steady_clock::now() - floor_start).count();
    fs::remove_all(base / "floor", ec);

    // The program's state: the archive installed, one protected folder.
    std::shared_ptr<AppState> state = make_app_state(data);
    if (!ensure_data_layout(data).ok()) return run.SkipWithError("data layout");
    archive::install_timeline_archive(*state->services);
    history::install_kept_history_documents(*state->services);
    state->services->record_activity = activity_recorder();
    state->services->record_activities = activity_batch_recorder();
    watch::install_file_identity_relink(*state->services);
    NewDrive nd;
    nd.name = "Work";
    nd.type = "local";
    nd.local_mount_path = work.string();
    auto valid = validate_new_drive(nd);
    if (!valid.ok()) return run.SkipWithError("drive");
    auto created = create_drive_from_new(data, valid.value());
    if (!created.ok() || !set_drive_mounted(data, created->id, true, std::nullopt).ok())
      return run.SkipWithError("drive");
    const std::string drive_id = created->id;
    {
      std::ofstream report(work / "report.txt", std::ios::binary);
      report << "first draft\n";
    }

    watch::LocalWatcherOptions options;
    options.capture_workers = watch::default_capture_workers();
    watch::LocalWatcher watcher(state, std::move(options));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // report.txt settles in the first window
    watcher.run_cycle();
    const uint64_t before = watcher.versions_recorded();
    if (before != 1) return run.SkipWithError("report.txt was not recorded first");

    // The watcher's thread as the program runs it: the pause, then a cycle.
    std::atomic<bool> stop{false};
    std::thread cycles([&] {
      while (!stop.load()) {
        const auto pause = watcher.has_backlog() ? std::chrono::milliseconds(watch::kLocalWatcherBacklogPause)
                                                 : std::chrono::milliseconds(watch::kLocalWatcherPause);
        for (auto left = pause; left.count() > 0 && !stop.load(); left -= std::chrono::milliseconds(50))
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!stop.load()) watcher.run_cycle();
      }
    });

    const auto burst_start = std::chrono::steady_clock::now();
    const bool copied = copy_tree(source, work / "burst");
    // The designer saves the file they are working on, in the middle of the burst.
    const auto edit_at = std::chrono::steady_clock::now();
    {
      std::ofstream report(work / "report.txt", std::ios::binary | std::ios::trunc);
      report << "second draft, much longer than the first one was\n";
    }
    double edit_s = -1;
    double captured_s = -1;
    const auto give_up = burst_start + std::chrono::hours(2);
    while (std::chrono::steady_clock::now() < give_up && copied) {
      const auto now = std::chrono::steady_clock::now();
      if (edit_s < 0) {
        auto doc = history::local_history_load(data, drive_id, "report.txt");
        if (doc.ok() && doc->versions.size() == 2) edit_s = Seconds(now - edit_at).count();
      }
      if (captured_s < 0 && watcher.versions_recorded() >= before + files + (edit_s < 0 ? 0 : 1))
        captured_s = Seconds(now - burst_start).count();
      if (edit_s >= 0 && captured_s >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop.store(true);
    watcher.request_stop();
    cycles.join();
    if (!copied) return run.SkipWithError("cp -r into the protected folder failed");

    run.SetIterationTime(captured_s);
    run.counters["files"] = static_cast<double>(files);
    run.counters["workers"] = static_cast<double>(watch::default_capture_workers());
    run.counters["cp_s"] = cp_s;
    run.counters["captured_s"] = captured_s;
    run.counters["floor_s"] = floor_s;
    run.counters["goal_s"] = 10 * cp_s;
    run.counters["edit_s"] = edit_s;
    run.counters["files_per_s"] = captured_s > 0 ? static_cast<double>(files) / captured_s : 0;
    std::printf("burst of %zu new files: cp -r %.2f s, the layout's floor %.2f s (%.1fx cp), all captured %.1f s "
                "(%.1fx cp, goal 10x = %.1f s; %.1fx the floor), an edit during the burst recorded in %.1f s "
                "(goal 5 s)\n",
                files, cp_s, floor_s, floor_s / cp_s, captured_s, captured_s / cp_s, 10 * cp_s,
                captured_s / floor_s, edit_s);
  }
  fs::remove_all(base, ec);
}
BENCHMARK(BM_BurstOfNewFilesVsCp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
