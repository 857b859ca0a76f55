// The timeline archive at scale: 1 000 000 versions over 5 000 files, each file's
// history document holding 200 versions (the default cap, maxVersionsPerFile), times
// spread over 2015 to 2026. The documents are written once per run in a temporary
// folder through the history store's saver (local_history_persist), and the archive is
// then built from them by the rebuild (archive_catalog_rebuild), so its rows are the
// documents' own. Then the paged text search, the drill-down into one day, the walk
// down the period tree, the overview's seeds and the file search, each timed call by
// call (at least 200 calls) for its median and 99th percentile.
//
// The reads that map version rows take each file's branch type from the archive where
// it can answer for the file; "documents" runs the same calls with the archive marked
// incomplete, so that every file's document is read as it was before the archive kept
// the files' facts: the figures before and after side by side. Each reports the
// documents it parsed per call (document_parses).
//
// KELVO_BENCH_ARCHIVE_VERSIONS scales the archive down for a quick run (the files stay
// at 200 versions each); the figures the goal is judged by are those of the full size.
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
#include "archive/archive_repair.h"
#include "archive/archive_version_queries.h"
#include "archive/catalog_rebuild.h"
#include "archive/file_search.h"
#include "archive/period_tree_queries.h"
#include "archive/sqlite_statement.h"
#include "core/app_state.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/versions/version_paths.h"
#include "settings/app_preferences.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using Clock = std::chrono::steady_clock;

constexpr size_t kFullVersions = 1000000;
const size_t kVersionsPerFile = AppPreferences{}.max_versions_per_file;
constexpr const char* kDrive = "drive_local_1";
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

history::LocalHistoryVersion synthetic_version(Seeded& rng, const std::string& file_name, size_t file, size_t index,
                                               uint64_t timestamp_ms) {
  history::LocalHistoryVersion v;
  char id[64];
  std::snprintf(id, sizeof id, "ev_%07zu_%03zu_%016llx", file, index, static_cast<unsigned long long>(rng.next()));
  v.id = id;
  v.timestamp_ms = timestamp_ms;
  const uint64_t roll = rng.below(1000);
  v.reason = roll < 700 ? "auto_saved" : roll < 950 ? "saved" : "manual_backup";
  v.size_bytes = 1000000 + rng.below(50000000);
  v.snapshot_rel = history::version_snapshot_rel_path(kDrive, file_name, v.id);
  char hash[72];
  std::snprintf(hash, sizeof hash, "sha256:%016llx%016llx", static_cast<unsigned long long>(rng.next()),
                static_cast<unsigned long long>(rng.next()));
  v.content_hash = std::string(hash);
  v.commit_kind = std::string("snapshot");
  if (rng.below(100) < 5) v.note = "client feedback round " + std::to_string(rng.below(9)) + ": adjust the " +
                                   kWords[rng.below(14)] + " colours and spacing";
  if (rng.below(100) < 3) v.tags = {"client", rng.below(2) ? "final" : "review"};
  if (rng.below(100) < 1) v.pinned = true;
  if (rng.below(200) < 1) v.milestone_title = std::string("Sent to printer");
  return v;
}

// One file's document: its versions in time order, each the child of the one before;
// every tenth file has a take whose last 20 versions lie on it.
history::LocalHistory synthetic_document(Seeded& rng, size_t file) {
  const std::string name = file_name_of(file);
  history::LocalHistory doc = history::new_local_history(kDrive, name);
  std::vector<uint64_t> times;
  for (size_t i = 0; i < kVersionsPerFile; ++i) times.push_back(static_cast<uint64_t>(kFirstMs + rng.below(kSpanMs)));
  std::sort(times.begin(), times.end());
  const bool take = file % 10 == 0;
  for (size_t i = 0; i < kVersionsPerFile; ++i) {
    history::LocalHistoryVersion v = synthetic_version(rng, name, file, i, times[i]);
    if (!doc.versions.empty()) v.parent_ids = {doc.versions.back().id};
    if (take && i + 20 >= kVersionsPerFile) v.branch_id = std::string("take/alt");
    doc.versions.push_back(std::move(v));
  }
  if (take) {
    history::LocalHistoryBranch branch;
    branch.branch_id = "take/alt";
    branch.branch_type = "take";
    branch.base_version_id = doc.versions[kVersionsPerFile - 21].id;
    doc.branches.push_back(branch);
  }
  return doc;
}

// The archive of this run, built on first use.
struct BenchArchive {
  fs::path root;
  AppState state;
  size_t versions = 0;
  size_t files = 0;
  double documents_seconds = 0;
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
    write_documents();
    if (error.empty()) build();
  }
  ~BenchArchive() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  // No archive is installed in the services: the saves write the documents only.
  void write_documents() {
    Seeded rng{2026};
    const history::HistoryStoragePoolsConfig pools;
    const auto start = Clock::now();
    for (size_t file = 0; file < files && error.empty(); ++file) {
      const history::LocalHistory doc = synthetic_document(rng, file);
      auto saved = history::local_history_persist(state, history::local_history_rel_path(kDrive, doc.file_name), doc, pools);
      if (!saved.ok()) error = saved.error().message;
    }
    documents_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }

  void build() {
    const auto start = Clock::now();
    archive::ArchiveRebuildBudget budget;
    budget.time = std::chrono::hours(2);
    budget.max_files = static_cast<uint32_t>(files + 1);
    auto rebuilt = archive::archive_catalog_rebuild(state, budget);
    build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!rebuilt.ok()) {
      error = rebuilt.error().message;
      return;
    }
    versions = rebuilt->versions_indexed;
    if (rebuilt->partial) error = "the rebuild stopped early";
  }

  // Marks the archive incomplete (every read then takes the documents) or clears the mark.
  void mark_incomplete(bool incomplete) {
    auto conn = archive::timeline_archive_open(root);
    if (!conn.ok()) return;
    if (incomplete) {
      (void)archive::timeline_archive_mark_incomplete(*conn);
    } else {
      (void)archive::sqlite_exec(conn->handle(), "DELETE FROM timeline_meta WHERE key = 'rebuild_incomplete'");
    }
  }
};

BenchArchive& bench_archive() {
  static BenchArchive archive;
  return archive;
}

// The reads of `state.range(<path_arg>)`: 0 with the archive answering, 1 with every
// file's document read.
struct ReadPath {
  bool documents = false;
  ReadPath(benchmark::State& state, int arg) : documents(state.range(arg) != 0) {
    bench_archive().mark_incomplete(documents);
  }
  ~ReadPath() { bench_archive().mark_incomplete(false); }
  const char* label() const { return documents ? "documents" : "archive"; }
};

// Times each iteration's call and reports the median and the 99th percentile (ms), and
// the documents parsed per call.
template <class Call>
void timed_calls(benchmark::State& state, Call&& call) {
  BenchArchive& archive = bench_archive();
  if (!archive.error.empty()) {
    state.SkipWithError(archive.error.c_str());
    return;
  }
  std::vector<double> ms;
  size_t results = 0;
  const uint64_t parses_before = history::local_history_parses_on_this_thread();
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
  const uint64_t parses = history::local_history_parses_on_this_thread() - parses_before;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["results"] = static_cast<double>(results);
  state.counters["document_parses"] = static_cast<double>(parses) / static_cast<double>(ms.size());
  state.counters["archive_versions"] = static_cast<double>(archive.versions);
}

void BM_ArchiveRebuildFromDocuments(benchmark::State& state) {
  BenchArchive& archive = bench_archive();
  if (!archive.error.empty()) {
    state.SkipWithError(archive.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(archive.versions);
  state.counters["versions"] = static_cast<double>(archive.versions);
  state.counters["files"] = static_cast<double>(archive.files);
  state.counters["documents_s"] = archive.documents_seconds;
  state.counters["build_s"] = archive.build_seconds;
  state.counters["versions_per_s"] = static_cast<double>(archive.versions) / archive.build_seconds;
}
BENCHMARK(BM_ArchiveRebuildFromDocuments)->Iterations(1)->Unit(benchmark::kMillisecond);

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
// notes, and a word of milestone titles. At full size each reads 51 rows (the page and
// one beyond), of 48, 50 and 50 files.
void BM_ArchiveTextQuery(benchmark::State& state) {
  const char* queries[] = {"logo", "feedback spacing", "printer"};
  const char* query = queries[state.range(0)];
  ReadPath path(state, 1);
  state.SetLabel(std::string(query) + ", " + path.label());
  timed_calls(state, [&](const AppState& app) {
    archive::ArchiveCatalogQueryParams params;
    params.query = query;
    params.limit = 50;
    auto page = archive::timeline_archive_query_page(app, params);
    return page.ok() ? IoResult<archive::VersionRows>(std::move(page->rows))
                     : IoResult<archive::VersionRows>(std::move(page).take_failure());
  });
}
BENCHMARK(BM_ArchiveTextQuery)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(200)->Unit(benchmark::kMillisecond);

// A page of 50 of the unfiltered timeline, at its start and deep in the archive: 51 rows
// read (the page and one beyond), of 51 files, at full size.
void BM_ArchiveTimelinePage(benchmark::State& state) {
  ReadPath path(state, 1);
  state.SetLabel(path.label());
  timed_calls(state, [&](const AppState& app) {
    archive::ArchiveCatalogQueryParams params;
    params.limit = 50;
    params.offset = static_cast<uint32_t>(state.range(0));
    auto page = archive::timeline_archive_query_page(app, params);
    return page.ok() ? IoResult<archive::VersionRows>(std::move(page->rows))
                     : IoResult<archive::VersionRows>(std::move(page).take_failure());
  });
}
BENCHMARK(BM_ArchiveTimelinePage)->ArgsProduct({{0, 10000}, {0, 1}})->Iterations(200)->Unit(benchmark::kMillisecond);

// Every version of one day (at most 500): 187 versions of 184 files at full size.
void BM_ArchiveDrillDay(benchmark::State& state) {
  ReadPath path(state, 0);
  state.SetLabel(path.label());
  timed_calls(state, [](const AppState& app) {
    return archive::timeline_archive_drill_day_versions(app, "2021-06-15", nullptr);
  });
}
BENCHMARK(BM_ArchiveDrillDay)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// One walk down the tree: decades, years, the months of a year, the days of a month and
// the hours of a day (80 rows at full size).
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

// Every roll-up row at once (the overview's seeds): 109 653 rows at full size. "by key"
// reads each kind's rows in key order through the primary key, as the seeds were read
// before, for the figure beside it.
void BM_ArchiveLodSeeds(benchmark::State& state) {
  const bool by_key = state.range(0) != 0;
  state.SetLabel(by_key ? "by key" : "one pass");
  timed_calls(state, [by_key](const AppState& app) -> IoResult<archive::PeriodRollupRows> {
    if (!by_key) return archive::timeline_archive_list_lod_seeds(app);
    auto session = archive::open_archive_session(app);
    if (!session.ok()) return std::move(session).take_failure();
    archive::PeriodRollupRows all;
    for (std::string_view kind : {archive::kPeriodKindYear, archive::kPeriodKindMonth, archive::kPeriodKindDay,
                                  archive::kPeriodKindHour}) {
      auto rows = archive::timeline_archive_read_rollups(session->conn, kind, std::nullopt);
      if (!rows.ok()) return std::move(rows).take_failure();
      all.insert(all.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    }
    return all;
  });
}
BENCHMARK(BM_ArchiveLodSeeds)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// The file search's first page (40 name hits and up to 12 annotation hits): 52, 1 and
// 0 hits at full size.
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
BENCHMARK(BM_ArchiveFileSearch)->DenseRange(0, 2)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
