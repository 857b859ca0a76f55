// The recent-files listing the History page opens on (history_list_recent_files, the
// command body, through the real history store and timeline archive), over a data root
// as a busy month leaves it: 5 000 recent items in the history index over 1 000 files
// of one local drive, each file's history document holding 15 older versions and, once
// back-filled, its 5 listed ones; the activity log holding the automatic saves. Two
// layouts of the saves' times: /0 spread (each save at its own random time of the
// month, so the newest 260 items lie in about 230 files: the back-fill's worst case)
// and /1 sessions (each file's 5 saves within one working hour, as a designer saves
// while working, so the newest 260 lie in about 52 files).
// - Repeated: every listed version already in its document (the call after the first);
// - FirstCall: the documents lack their listed versions, so the call back-fills the
//   newest 260 (each pass starts from a fresh copy of the seeded folder).
// Both ask for 5 000 items. Each call is timed for its median and 99th percentile (ms);
// the goal of the first call is 1 s (goal_ms).
//
// KELVO_BENCH_RECENT_FILES scales the file count down for a quick run; the figures the
// goals are judged by are those of the full size.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "activity/activity_log.h"
#include "archive/timeline_archive_install.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history_commands/reads/recent_commands.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kRecentFullFiles = 1000;
constexpr size_t kRecentItemsPerFile = 5;
constexpr size_t kRecentOlderPerFile = 15;
constexpr uint32_t kRecentAsked = 5000;
constexpr std::string_view kRecentDrive = "drive_local_1";
// 2026-11-01 00:00:00 UTC; the items spread over the month after it.
constexpr uint64_t kRecentFirstMs = 1793491200000;
constexpr uint64_t kRecentSpanMs = uint64_t{30} * 24 * 3600 * 1000;

constexpr const char* kRecentWords[] = {"logo", "poster", "cover", "banner", "flyer", "menu", "label", "card"};

struct RecentSeeded {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

size_t recent_env_size(const char* name, size_t fallback) {
  if (const char* given = ::getenv(name); given != nullptr && *given != '\0') {
    const long long n = std::atoll(given);
    if (n >= 1) return static_cast<size_t>(n);
  }
  return fallback;
}

std::string recent_file_name(size_t file) {
  char name[96];
  std::snprintf(name, sizeof name, "클라이언트_%03zu/%s_%04zu.psd", file % 120, kRecentWords[file % 8], file);
  return name;
}

history::LocalHistoryVersion recent_version(const std::string& file_name, std::string id, uint64_t at_ms,
                                            const char* reason) {
  history::LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = at_ms;
  v.reason = reason;
  v.size_bytes = 4000000 + at_ms % 1000000;
  const std::string folder = "History/local/drive_local_1/" + file_name;
  v.snapshot_rel = folder + "/" + v.id + ".psd";
  v.thumb_rel = folder + "/thumbs/" + v.id + ".png";
  v.branch_id = std::string("main");
  v.commit_kind = std::string("snapshot");
  return v;
}

void copy_tree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
}

// The seeded data folder: `pristine` as the first call finds it, `filled` as the call
// after it finds it (every listed version in its document).
struct RecentBenchData {
  fs::path base;
  fs::path pristine;
  fs::path filled;
  std::string error;
  size_t items = 0;
  bool sessions = false;

  explicit RecentBenchData(bool in_sessions) : sessions(in_sessions) {
    ::setenv("TZ", "UTC", 1);
    std::string pattern = (fs::temp_directory_path() / "kelvo-recent-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary folder";
      return;
    }
    base = pattern;
    pristine = base / "pristine";
    filled = base / "filled";
    seed(recent_env_size("KELVO_BENCH_RECENT_FILES", kRecentFullFiles));
  }
  ~RecentBenchData() {
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }

  void seed(size_t files) {
    std::error_code ec;
    fs::create_directories(pristine, ec);
    auto state = make_app_state(pristine);
    archive::install_timeline_archive(*state->services);

    Drive drive;
    drive.id = std::string(kRecentDrive);
    drive.name = "작업";
    drive.type = "local";
    drive.status = "online";
    drive.local_mount_path = (base / "work").string();
    drive.mounted = true;
    DrivesFile drives;
    drives.drives = {drive};
    if (!drives_json_write(pristine, kDrivesFileRel, drives).ok()) {
      error = "drives.json";
      return;
    }

    RecentSeeded rng{30};
    history::HistoryIndex index = history::history_index_default(kRecentFirstMs);
    index.live_guard_layer_migrated = true;
    ActivityFile activity;
    const history::HistoryStoragePoolsConfig config = history::load_history_storage_pools_config(pristine);
    for (size_t file = 0; file < files; ++file) {
      const std::string name = recent_file_name(file);
      history::LocalHistory doc = history::new_local_history(std::string(kRecentDrive), name);
      for (size_t i = 0; i < kRecentOlderPerFile; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "ev_old_%04zu_%02zu_%08llx", file, i,
                      static_cast<unsigned long long>(rng.next() & 0xffffffffULL));
        doc.versions.push_back(recent_version(name, id, kRecentFirstMs - (i + 1) * 3600000 - file * 1000,
                                              i % 4 == 0 ? "manual_backup" : "auto_saved"));
      }
      const uint64_t session_start = kRecentFirstMs + rng.below(kRecentSpanMs);
      for (size_t i = 0; i < kRecentItemsPerFile; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "ev_%04zu_%02zu_%08llx", file, i,
                      static_cast<unsigned long long>(rng.next() & 0xffffffffULL));
        const uint64_t at = sessions ? session_start + i * 600000 + rng.below(600000)
                                     : kRecentFirstMs + rng.below(kRecentSpanMs);
        const char* reason = i % 3 == 0 ? "manual_backup" : "auto_saved";
        history::RecentFileItem item;
        item.id = id;
        item.drive_id = std::string(kRecentDrive);
        item.file_name = name;
        item.reason = reason;
        item.timestamp_ms = at;
        item.source = "local";
        item.byte_length = 4000000 + at % 1000000;
        item.branch_id = std::string("main");
        index.recent.push_back(std::move(item));
        if (std::string_view(reason) == "auto_saved" && activity.items.size() < 600) {
          activity.items.push_back(ActivityItem{"act_" + std::string(id), at, "history.auto_saved",
                                                {{"historyEventId", id},
                                                 {"driveId", kRecentDrive},
                                                 {"fileName", name},
                                                 {"reason", "auto_saved"}}});
        }
      }
      if (!history::local_history_persist(*state, history::local_history_rel_path(kRecentDrive, name), doc, config)
               .ok()) {
        error = "history document";
        return;
      }
    }
    // The index lists the newest first, as the capture leaves it.
    std::stable_sort(index.recent.begin(), index.recent.end(),
                     [](const auto& a, const auto& b) { return a.timestamp_ms > b.timestamp_ms; });
    items = index.recent.size();
    std::stable_sort(activity.items.begin(), activity.items.end(),
                     [](const auto& a, const auto& b) { return a.at_ms > b.at_ms; });
    if (!history::history_index_json_write(pristine, index).ok() ||
        !activity_json_write(pristine, kActivityLogRel, activity).ok()) {
      error = "index or activity log";
      return;
    }
    state.reset();

    copy_tree(pristine, filled, ec);
    if (ec) {
      error = "copy: " + ec.message();
      return;
    }
    auto filled_state = make_app_state(filled);
    archive::install_timeline_archive(*filled_state->services);
    // The filled folder is the pristine one after one listing: its back-fill done.
    auto first = history_commands::history_list_recent_files(*filled_state, std::nullopt, kRecentAsked);
    if (!first.ok()) error = "first listing: " + first.error();
  }
};

const RecentBenchData& recent_bench_data(int64_t layout) {
  if (layout == 0) {
    static const RecentBenchData spread(false);
    return spread;
  }
  static const RecentBenchData sessions(true);
  return sessions;
}

void report_times(benchmark::State& state, std::vector<double>& ms, size_t items) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["items"] = double(items);
}

void BM_RecentFilesRepeated(benchmark::State& state) {
  const RecentBenchData& data = recent_bench_data(state.range(0));
  if (!data.error.empty()) {
    state.SkipWithError(data.error.c_str());
    return;
  }
  auto app = make_app_state(data.filled);
  archive::install_timeline_archive(*app->services);
  std::vector<double> ms;
  size_t items = 0;
  for (auto _ : state) {
    const auto started = SteadyClock::now();
    auto listed = history_commands::history_list_recent_files(*app, std::nullopt, kRecentAsked);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
    if (!listed.ok()) {
      state.SkipWithError("listing failed");
      return;
    }
    items = listed->size();
    benchmark::DoNotOptimize(listed);
  }
  report_times(state, ms, items);
}
BENCHMARK(BM_RecentFilesRepeated)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RecentFilesFirstCall(benchmark::State& state) {
  const RecentBenchData& data = recent_bench_data(state.range(0));
  if (!data.error.empty()) {
    state.SkipWithError(data.error.c_str());
    return;
  }
  std::vector<double> ms;
  size_t items = 0;
  size_t pass = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = data.base / ("pass-" + std::to_string(pass++));
    std::error_code ec;
    copy_tree(data.pristine, root, ec);
    auto app = make_app_state(root);
    archive::install_timeline_archive(*app->services);
    state.ResumeTiming();
    const auto started = SteadyClock::now();
    auto listed = history_commands::history_list_recent_files(*app, std::nullopt, kRecentAsked);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
    state.PauseTiming();
    if (ec || !listed.ok()) {
      state.SkipWithError("listing failed");
      return;
    }
    items = listed->size();
    app.reset();
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
  report_times(state, ms, items);
  state.counters["goal_ms"] = 1000;  // the first call through the command
}
BENCHMARK(BM_RecentFilesFirstCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
