// The timeline archive at scale: a synthetic archive of 1 000 000 versions over 20 000
// files (50 each, times spread over 2015 to 2026), built once per run in a temporary
// folder through the archive's writers, 100 files per transaction; then the paged text
// search, the drill-down into one day, the walk down the period tree and the file
// search, each timed call by call for its median and 99th percentile.
//
// KELVO_BENCH_ARCHIVE_VERSIONS scales the archive down for a quick run (the files stay
// at 50 versions each); the figures the goal is judged by are those of the full size.
// The archive's history documents are not written: each row's lookup of its file's
// document finds none, so the figures leave out the parse of real documents.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_transaction.h"
#include "archive/archive_version_queries.h"
#include "archive/archive_writers.h"
#include "archive/file_search.h"
#include "archive/period_tree_queries.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using Clock = std::chrono::steady_clock;

constexpr size_t kFullVersions = 1000000;
constexpr size_t kVersionsPerFile = 50;
constexpr size_t kFilesPerTransaction = 100;
// 2015-01-01 00:00:00 UTC and the span up to 2026-12-31.
constexpr int64_t kFirstMs = 1420070400000;
constexpr int64_t kSpanMs = int64_t{12} * 365 * 24 * 3600 * 1000;

constexpr const char* kWords[] = {"logo",  "poster", "cover", "banner", "flyer",  "brochure", "menu",
                                  "label", "badge",  "card",  "sign",   "sticker", "mockup",  "icon"};
constexpr const char* kKinds[] = {"design", "print", "web", "social", "archive"};

// SplitMix64: the same archive in every run.
struct Seeded {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

size_t wanted_versions() {
  if (const char* given = ::getenv("KELVO_BENCH_ARCHIVE_VERSIONS"); given != nullptr && *given != '\0') {
    const long long n = std::atoll(given);
    if (n >= static_cast<long long>(kVersionsPerFile)) return static_cast<size_t>(n);
  }
  return kFullVersions;
}

std::string file_name_of(size_t file) {
  char name[96];
  std::snprintf(name, sizeof name, "Client_%03zu/%s/%s_%05zu.psd", file % 200, kKinds[file % 5],
                kWords[(file / 7) % 14], file);
  return name;
}

history::LocalHistoryVersion synthetic_version(Seeded& rng, size_t file, size_t index) {
  history::LocalHistoryVersion v;
  char id[64];
  std::snprintf(id, sizeof id, "ev_%07zu_%02zu_%016llx", file, index, static_cast<unsigned long long>(rng.next()));
  v.id = id;
  v.timestamp_ms = static_cast<uint64_t>(kFirstMs + static_cast<int64_t>(rng.below(kSpanMs)));
  const uint64_t roll = rng.below(1000);
  v.reason = roll < 700 ? "auto_saved" : roll < 950 ? "saved" : "manual_backup";
  v.size_bytes = 1000000 + rng.below(50000000);
  v.snapshot_rel = "History/local/drive_local_1/f" + std::to_string(file) + "/" + v.id + ".psd";
  if (rng.below(100) < 5) v.note = "client feedback round " + std::to_string(rng.below(9)) + ": adjust the " +
                                   kWords[rng.below(14)] + " colours and spacing";
  if (rng.below(100) < 3) v.tags = {"client", rng.below(2) ? "final" : "review"};
  if (rng.below(100) < 1) v.pinned = true;
  if (rng.below(200) < 1) v.milestone_title = std::string("Sent to printer");
  return v;
}

// The archive of this run, built on first use.
struct BenchArchive {
  fs::path root;
  AppState state;
  size_t versions = 0;
  size_t files = 0;
  double build_seconds = 0;
  std::string error;

  BenchArchive() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string pattern = (fs::temp_directory_path() / "kelvo-archive-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary folder";
      return;
    }
    root = pattern;
    state.root = root;
    files = wanted_versions() / kVersionsPerFile;
    versions = files * kVersionsPerFile;
    build();
  }
  ~BenchArchive() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  void build() {
    Seeded rng{2026};
    auto session = archive::open_archive_session(state);
    if (!session.ok()) {
      error = session.error().message;
      return;
    }
    const auto start = Clock::now();
    for (size_t first = 0; first < files && error.empty(); first += kFilesPerTransaction) {
      auto written = archive::in_archive_transaction(session->conn, [&]() -> IoStatus {
        for (size_t file = first; file < std::min(files, first + kFilesPerTransaction); ++file) {
          archive::ArchiveFileInfo info{"drive_local_1", file_name_of(file), std::nullopt, std::string("Studio")};
          for (size_t i = 0; i < kVersionsPerFile; ++i) {
            auto one = archive::timeline_archive_insert_version(session->conn, info, synthetic_version(rng, file, i));
            if (!one.ok()) return one;
          }
        }
        return {};
      });
      if (!written.ok()) error = written.error().message;
    }
    build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
};

BenchArchive& bench_archive() {
  static BenchArchive archive;
  return archive;
}

// Times each iteration's call and reports the median and the 99th percentile (ms).
template <class Call>
void timed_calls(benchmark::State& state, Call&& call) {
  BenchArchive& archive = bench_archive();
  if (!archive.error.empty()) {
    state.SkipWithError(archive.error.c_str());
    return;
  }
  std::vector<double> ms;
  size_t results = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = call(archive.state);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    results = result->size();
    benchmark::DoNotOptimize(result);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["results"] = static_cast<double>(results);
  state.counters["archive_versions"] = static_cast<double>(archive.versions);
}

void BM_ArchiveUpsertInTransactions(benchmark::State& state) {
  BenchArchive& archive = bench_archive();
  if (!archive.error.empty()) {
    state.SkipWithError(archive.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(archive.versions);
  state.counters["versions"] = static_cast<double>(archive.versions);
  state.counters["files"] = static_cast<double>(archive.files);
  state.counters["build_s"] = archive.build_seconds;
  state.counters["versions_per_s"] = static_cast<double>(archive.versions) / archive.build_seconds;
}
BENCHMARK(BM_ArchiveUpsertInTransactions)->Iterations(1)->Unit(benchmark::kMillisecond);

// What every archive operation pays before its statements: the lock, opening the file,
// the PRAGMAs, the schema statements and the schema-version row.
void BM_ArchiveOpenSession(benchmark::State& state) {
  timed_calls(state, [](const AppState& app) -> IoResult<std::vector<int>> {
    auto session = archive::open_archive_session(app);
    if (!session.ok()) return std::move(session).take_failure();
    return std::vector<int>{};
  });
}
BENCHMARK(BM_ArchiveOpenSession)->Iterations(200)->Unit(benchmark::kMillisecond);

// A page of 50 of the paged search: a word of many file names and notes, two words of
// notes, and a word no version holds.
void BM_ArchiveTextQuery(benchmark::State& state) {
  const char* queries[] = {"logo", "feedback spacing", "printer"};
  const char* query = queries[state.range(0)];
  state.SetLabel(query);
  timed_calls(state, [&](const AppState& app) {
    archive::ArchiveCatalogQueryParams params;
    params.query = query;
    params.limit = 50;
    auto page = archive::timeline_archive_query_page(app, params);
    return page.ok() ? IoResult<archive::VersionRows>(std::move(page->rows))
                     : IoResult<archive::VersionRows>(std::move(page).take_failure());
  });
}
BENCHMARK(BM_ArchiveTextQuery)->DenseRange(0, 2)->Iterations(200)->Unit(benchmark::kMillisecond);

// A page of 50 of the unfiltered timeline, deep in the archive.
void BM_ArchiveTimelinePage(benchmark::State& state) {
  timed_calls(state, [&](const AppState& app) {
    archive::ArchiveCatalogQueryParams params;
    params.limit = 50;
    params.offset = static_cast<uint32_t>(state.range(0));
    auto page = archive::timeline_archive_query_page(app, params);
    return page.ok() ? IoResult<archive::VersionRows>(std::move(page->rows))
                     : IoResult<archive::VersionRows>(std::move(page).take_failure());
  });
}
BENCHMARK(BM_ArchiveTimelinePage)->Arg(0)->Arg(10000)->Iterations(200)->Unit(benchmark::kMillisecond);

// Every version of one day (at most 500).
void BM_ArchiveDrillDay(benchmark::State& state) {
  timed_calls(state, [](const AppState& app) {
    return archive::timeline_archive_drill_day_versions(app, "2021-06-15", nullptr);
  });
}
BENCHMARK(BM_ArchiveDrillDay)->Iterations(200)->Unit(benchmark::kMillisecond);

// One walk down the tree: decades, years, the months of a year, the days of a month and
// the hours of a day.
void BM_ArchivePeriodTree(benchmark::State& state) {
  timed_calls(state, [](const AppState& app) -> IoResult<archive::PeriodRollupRows> {
    archive::PeriodRollupRows all;
    const std::pair<const char*, const char*> steps[] = {
        {"decade", ""}, {"year", ""}, {"month", "2021"}, {"day", "2021-06"}, {"hour", "2021-06-15"}};
    for (const auto& [scope, parent] : steps) {
      auto rows = archive::timeline_archive_list_periods(app, std::string(parent), scope);
      if (!rows.ok()) return std::move(rows).take_failure();
      all.insert(all.end(), rows->begin(), rows->end());
    }
    return all;
  });
}
BENCHMARK(BM_ArchivePeriodTree)->Iterations(200)->Unit(benchmark::kMillisecond);

// Every roll-up row at once (the overview's seeds).
void BM_ArchiveLodSeeds(benchmark::State& state) {
  timed_calls(state, [](const AppState& app) { return archive::timeline_archive_list_lod_seeds(app); });
}
BENCHMARK(BM_ArchiveLodSeeds)->Iterations(50)->Unit(benchmark::kMillisecond);

// The file search's first page (40 name hits and up to 12 annotation hits).
void BM_ArchiveFileSearch(benchmark::State& state) {
  const char* queries[] = {"logo", "cover_00700", "zzz_nothing"};
  const char* query = queries[state.range(0)];
  state.SetLabel(query);
  timed_calls(state, [&](const AppState& app) -> IoResult<std::vector<archive::HistoryFileSearchHit>> {
    auto page = archive::timeline_archive_search_files(app, query, 40, 0);
    if (!page.ok()) return std::move(page).take_failure();
    return std::move(page->hits);
  });
}
BENCHMARK(BM_ArchiveFileSearch)->DenseRange(0, 2)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
