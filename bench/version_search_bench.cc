// The search over all local versions at scale, on both of its paths:
// - the timeline archive: 1 000 000 versions over 20 000 files (50 each, times spread
//   over 2015 to 2026), built once per run through the archive's writers; a word of
//   many names and notes, two words of notes, a date word with the note marker, a
//   marker with a phrase, and a word no version holds;
// - the scan without an archive: 12 000 history folders of 20 versions each, written
//   as real history documents; a query that matches a handful (so the scan reads every
//   folder) and one that matches nothing.
// Each call is timed for its median and 99th percentile (ms).
//
// KELVO_BENCH_SEARCH_VERSIONS and KELVO_BENCH_SEARCH_FOLDERS scale the two down for a
// quick run; the figures the goals are judged by are those of the full sizes.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "base/record_kit/record_io.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "history/records/local_history_document.h"
#include "search/local_version_search.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using SteadyClock = std::chrono::steady_clock;

// At full size this is 1 000 000 / 50 = 20 000 files, written in 200 transactions of 5 000
// versions each.
constexpr size_t kSearchFullVersions = 1000000;
constexpr size_t kSearchVersionsPerFile = 50;
constexpr size_t kSearchFilesPerTransaction = 100;
constexpr size_t kScanFullFolders = 12000;
constexpr size_t kScanVersionsPerFolder = 20;
// 2015-01-01 00:00:00 UTC and the span up to 2026-12-31.
constexpr int64_t kSearchFirstMs = 1420070400000;
// The int64_t first factor keeps the whole product in 64 bits: it comes to 378 432 000 000, far
// past a 32-bit int.
constexpr int64_t kSearchSpanMs = int64_t{12} * 365 * 24 * 3600 * 1000;

// The count, 14, is repeated as a literal in search_file_name and search_version; a longer or
// shorter list needs both changed. The queries below use "poster" and "banner" from here.
constexpr const char* kSearchWords[] = {"logo",  "poster", "cover", "banner", "flyer",   "brochure", "menu",
                                        "label", "badge",  "card",  "sign",   "sticker", "mockup",   "icon"};
constexpr const char* kSearchKinds[] = {"design", "print", "web", "social", "archive"};

// SplitMix64: the same data in every run.
struct SearchSeeded {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must not be zero. The result lies in 0 to n - 1, and each call uses up one step of the
  // stream.
  uint64_t below(uint64_t n) { return next() % n; }
};

// Text that is not a number reads as 0 and so, like a negative or too small number, gives the
// fallback. Both callers pass a minimum of at least 1, which keeps the data from being empty.
size_t env_size(const char* name, size_t fallback, size_t minimum) {
  if (const char* given = ::getenv(name); given != nullptr && *given != '\0') {
    const long long n = std::atoll(given);
    if (n >= static_cast<long long>(minimum)) return static_cast<size_t>(n);
  }
  return fallback;
}

// The file number at the end keeps names distinct. File 1234 gives client 1234 % 200 = 34, kind
// 1234 % 5 = 4 and word (1234 / 7) % 14 = 8: "Client_034/archive/badge_01234.psd". Since 200 is a
// multiple of 5, all files of one client share a kind.
std::string search_file_name(size_t file) {
  char name[96];
  std::snprintf(name, sizeof name, "Client_%03zu/%s/%s_%05zu.psd", file % 200, kSearchKinds[file % 5],
                kSearchWords[(file / 7) % 14], file);
  return name;
}

// Each version takes a varying number of draws from the shared rng, as a note or tags draw more.
// Adding, removing or moving a draw therefore changes the data of every later version, and figures
// no longer compare with earlier runs.
history::LocalHistoryVersion search_version(SearchSeeded& rng, size_t file, size_t index) {
  history::LocalHistoryVersion v;
  char id[64];
  std::snprintf(id, sizeof id, "ev_%07zu_%02zu_%016llx", file, index, static_cast<unsigned long long>(rng.next()));
  v.id = id;
  // The time is drawn without regard to index, so a file's versions are not in time order.
  v.timestamp_ms = static_cast<uint64_t>(kSearchFirstMs + static_cast<int64_t>(rng.below(kSearchSpanMs)));
  // One draw from 0 to 999 splits the reasons 70 % auto_saved, 25 % saved and 5 % manual_backup; a
  // roll of 820 gives "saved".
  const uint64_t roll = rng.below(1000);
  v.reason = roll < 700 ? "auto_saved" : roll < 950 ? "saved" : "manual_backup";
  v.size_bytes = 1000000 + rng.below(50000000);
  // Only the path text is made; no snapshot or thumbnail is written for it.
  v.snapshot_rel = "History/local/drive_local_1/f" + std::to_string(file) + "/" + v.id + ".psd";
  v.thumb_rel = "History/local/drive_local_1/f" + std::to_string(file) + "/thumbs/" + v.id + ".png";
  // About one version in twenty gets a note, some 50 000 of the full million. The queries on
  // "feedback" rely on this wording.
  if (rng.below(100) < 5) {
    v.note = "client feedback round " + std::to_string(rng.below(9)) + ": adjust the " + kSearchWords[rng.below(14)] +
             " colours and spacing";
  }
  if (rng.below(100) < 3) v.tags = {"client", rng.below(2) ? "final" : "review"};
  if (rng.below(100) < 1) v.pinned = true;
  if (rng.below(200) < 1) v.milestone_title = std::string("Sent to printer");
  v.branch_id = std::string("main");
  v.commit_kind = std::string(index == 0 ? "snapshot" : "delta");
  return v;
}

// A temporary data root for the run, removed at its end.
struct SearchBenchRoot {
  // Stays empty until the folder exists; the destructor removes something only when it is set.
  fs::path root;
  AppState state;
  // Empty means the data is usable. The derived constructors stop on it, and timed_searches
  // reports it instead of timing.
  std::string error;

  explicit SearchBenchRoot(const char* prefix) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary folder";
      return;
    }
    root = pattern;
    state.root = root;
  }
  ~SearchBenchRoot() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

// The archive of 1 000 000 versions (and no history documents).
struct SearchBenchArchive : SearchBenchRoot {
  // Rounded down to whole files: a request for 120 versions builds 2 files, 100 versions.
  size_t versions = 0;
  // Covers generating the versions as well as inserting them, but not opening the session.
  double build_seconds = 0;

  SearchBenchArchive() : SearchBenchRoot("kelvo-search-archive-bench") {
    if (!error.empty()) return;
    const size_t files = env_size("KELVO_BENCH_SEARCH_VERSIONS", kSearchFullVersions, kSearchVersionsPerFile) /
                         kSearchVersionsPerFile;
    versions = files * kSearchVersionsPerFile;
    SearchSeeded rng{2026};
    auto session = archive::open_archive_session(state);
    if (!session.ok()) {
      error = session.error().message;
      return;
    }
    const auto start = SteadyClock::now();
    for (size_t first = 0; first < files && error.empty(); first += kSearchFilesPerTransaction) {
      // The return type is spelled out because the lambda returns both a status and an empty brace
      // list. A failed insert leaves the lambda at once with its status.
      auto written = archive::in_archive_transaction(session->conn, [&]() -> IoStatus {
        // The min cuts the last batch short: with 250 files the batches are 0 to 99, 100 to 199
        // and 200 to 249.
        for (size_t file = first; file < std::min(files, first + kSearchFilesPerTransaction); ++file) {
          archive::ArchiveFileInfo info{"drive_local_1", search_file_name(file), std::nullopt, std::string("Studio")};
          for (size_t i = 0; i < kSearchVersionsPerFile; ++i) {
            auto one = archive::timeline_archive_insert_version(session->conn, info, search_version(rng, file, i));
            if (!one.ok()) return one;
          }
        }
        return {};
      });
      if (!written.ok()) error = written.error().message;
    }
    build_seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  }
};

// 12 000 history folders of real documents, and no archive.
struct SearchBenchFolders : SearchBenchRoot {
  size_t folders = 0;
  uint64_t bytes = 0;

  SearchBenchFolders() : SearchBenchRoot("kelvo-search-scan-bench") {
    if (!error.empty()) return;
    folders = env_size("KELVO_BENCH_SEARCH_FOLDERS", kScanFullFolders, 1);
    SearchSeeded rng{12};
    const fs::path history = history_root(root);
    for (size_t file = 0; file < folders && error.empty(); ++file) {
      history::LocalHistory doc = history::new_local_history("drive_local_1", search_file_name(file));
      for (size_t i = 0; i < kScanVersionsPerFolder; ++i) doc.versions.push_back(search_version(rng, file, i));
      // The history's own path helpers choose the place from drive id and file name, so the layout
      // is not repeated here.
      auto path = history::history_rel_to_abs(history, history::local_history_rel_path(doc.drive_id, doc.file_name));
      if (!path.ok()) {
        error = path.error().message;
        break;
      }
      fs::create_directories(path->parent_path());
      const std::string text = kit::to_json_pretty(doc);
      bytes += text.size();
      // The temporary stream closes at the end of this statement, so each document is flushed
      // before the next is begun.
      std::ofstream(*path, std::ios::binary) << text;
    }
  }
};

// Built on the first call and shared by all the archive queries, then removed at process exit. A
// run filtered to the scan alone never pays for it.
SearchBenchArchive& search_bench_archive() {
  static SearchBenchArchive archive;
  return archive;
}
SearchBenchFolders& search_bench_folders() {
  static SearchBenchFolders folders;
  return folders;
}

template <class Data>
void timed_searches(benchmark::State& state, Data& data, const char* query) {
  // A failed build marks every query on that data as skipped with the same message.
  if (!data.error.empty()) {
    state.SkipWithError(data.error.c_str());
    return;
  }
  state.SetLabel(query);
  std::vector<double> ms;
  size_t rows = 0;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    auto result = search::search_all_local_versions(data.state, query, 100);
    // The clock is read before the result is checked or counted, so only the search itself is in
    // the sample.
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    rows = result->size();
    benchmark::DoNotOptimize(result);
  }
  std::sort(ms.begin(), ms.end());
  // Takes the sample at index q * n, capped at the last. With 100 samples p99 is index 99, with 5
  // it is index 4: the slowest call in both cases. It needs at least one sample, which the fixed
  // iteration counts provide.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["rows"] = static_cast<double>(rows);
}

// The matches depend on literals in search_version: the note's wording and the "Sent to printer"
// milestone. Changing either side alone changes what is measured.
constexpr const char* kArchiveQueries[] = {"poster", "feedback spacing", "2021 #memo", "\"sent to printer\" #tag",
                                           "zzzz-nowhere"};

void BM_VersionSearchArchive(benchmark::State& state) {
  // Fetched before the timing loop, so the build shows up only in build_s.
  SearchBenchArchive& archive = search_bench_archive();
  timed_searches(state, archive, kArchiveQueries[state.range(0)]);
  state.counters["archive_versions"] = static_cast<double>(archive.versions);
  state.counters["build_s"] = archive.build_seconds;
}
// DenseRange includes both ends, so 0 to 4 must cover exactly the indexes of kArchiveQueries.
BENCHMARK(BM_VersionSearchArchive)->DenseRange(0, 4)->Iterations(100)->Unit(benchmark::kMillisecond);

constexpr const char* kScanQueries[] = {"feedback round 3 banner", "zzzz-nowhere"};

void BM_VersionSearchScan(benchmark::State& state) {
  SearchBenchFolders& folders = search_bench_folders();
  timed_searches(state, folders, kScanQueries[state.range(0)]);
  state.counters["folders"] = static_cast<double>(folders.folders);
  // Megabytes of 1e6 bytes of JSON text, summed as the documents were written.
  state.counters["document_mb"] = static_cast<double>(folders.bytes) / 1e6;
}
BENCHMARK(BM_VersionSearchScan)->DenseRange(0, 1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
