// Loading and normalising a 50 000-version history document from a real file, next to
// the record kit's bare read of the same text.
//
// Measured with the default allocator, untuned, as it comes: after the first load,
// glibc's dynamic mmap threshold keeps the freed blocks (the text, the versions array)
// for the next one while each stays within 32 MiB. With KELVO_BENCH_MALLOC=tuned in the
// environment the bench first makes the settings the program makes at start
// (keep_freed_memory_for_reuse, base/malloc_reuse.h); each figure's label says which.
// The FreshMemory case gives every freed page back to the kernel before each pass
// (malloc_trim): what a load costs when its memory is new, each page's first write
// paid again, though within a heap left in pieces by the passes before. The
// FreshProcess case loads in a new process each pass (kelvo_bench_load_once), with the
// program's allocator settings: its first load after a start.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/malloc_reuse.h"
#include "core/app_state.h"
#include "core/data_files.h"
#include "base/record_kit/record_io.h"
#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pools_config.h"

namespace {

namespace fs = std::filesystem;
using kelvo::history::LocalHistory;
using kelvo::history::LocalHistoryVersion;

constexpr std::string_view kDrive = "drive_local_1";
constexpr std::string_view kFile = "작업/포스터 최종.psd";

// A document as a long-used file accumulates it: two branches, parents, notes and
// tags on some versions, semantic fields left for normalisation to fill.
LocalHistory make_document(size_t count) {
  LocalHistory doc = kelvo::history::new_local_history(std::string(kDrive), std::string(kFile));
  doc.versions.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    LocalHistoryVersion v;
    v.id = "ev_" + std::to_string(1700000000000 + i * 1000) + "_" + std::string(32, "0123456789abcdef"[i % 16]);
    v.timestamp_ms = 1700000000000 + i * 1000;
    v.reason = i % 7 == 0 ? "manual_backup" : "auto_saved";
    v.reason_label = i % 7 == 0 ? "수동 백업" : "자동 저장";
    v.size_bytes = 10485760 + i;
    v.snapshot_rel = "History/local/drive_local_1/작업__포스터 최종.psd/" + v.id +
                     (i % 3 == 0 ? ".manifest.json" : ".psd");
    if (i % 50 == 0) v.note = "검토용 " + std::to_string(i);
    if (i % 25 == 0) v.tags = {"client", "review"};
    if (i > 0) v.parent_ids = {doc.versions.back().id};
    if (i % 10 == 0) v.branch_id = "take/alt";
    if (i % 4 == 0) v.content_hash = std::string(64, 'a');
    doc.versions.push_back(std::move(v));
  }
  return doc;
}

class DocumentFile {
 public:
  DocumentFile() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    text_ = kelvo::kit::to_json_pretty(make_document(50000));
    rel_ = kelvo::history::local_history_rel_path(kDrive, kFile);
    (void)kelvo::write_file_atomic(root_, rel_, text_);
  }
  ~DocumentFile() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const std::string& text() const { return text_; }

 private:
  fs::path root_;
  std::string rel_;
  std::string text_;
};

const DocumentFile& document_file() {
  static const DocumentFile file;
  return file;
}

// "tuned" when the program's allocator settings were made, else "untuned".
const char* allocator_setting() {
  static const char* const setting = [] {
    const char* wanted = ::getenv("KELVO_BENCH_MALLOC");
    if (wanted != nullptr && std::string_view(wanted) == "tuned" && kelvo::keep_freed_memory_for_reuse()) {
      return "tuned";
    }
    return "untuned";
  }();
  return setting;
}
[[maybe_unused]] const char* const kAllocatorSettingAtStart = allocator_setting();

void report(benchmark::State& state) {
  state.SetLabel(allocator_setting());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(document_file().text().size()));
  state.counters["MiB"] = double(document_file().text().size()) / 1048576.0;
  state.counters["version_bytes"] = double(sizeof(LocalHistoryVersion));
}

void BM_HistoryDocumentKitRead(benchmark::State& state) {
  const std::string& text = document_file().text();
  for (auto _ : state) {
    auto doc = kelvo::kit::read_json_text<LocalHistory>(text);
    if (!doc.ok() || doc->versions.size() != 50000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}
BENCHMARK(BM_HistoryDocumentKitRead)->Unit(benchmark::kMillisecond);

void BM_HistoryDocumentLoad(benchmark::State& state) {
  const DocumentFile& file = document_file();
  for (auto _ : state) {
    auto doc = kelvo::history::local_history_load(file.root(), kDrive, kFile);
    if (!doc.ok() || doc->versions.size() != 50000) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}
BENCHMARK(BM_HistoryDocumentLoad)->Unit(benchmark::kMillisecond);

void BM_HistoryDocumentNormalize(benchmark::State& state) {
  auto loaded = kelvo::history::local_history_load(document_file().root(), kDrive, kFile);
  if (!loaded.ok()) {
    state.SkipWithError("load failed");
    return;
  }
  LocalHistory doc;
  for (auto _ : state) {
    state.PauseTiming();
    doc = *loaded;  // the previous copy is freed here, outside the timing
    state.ResumeTiming();
    kelvo::history::local_history_normalize(doc);
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}
BENCHMARK(BM_HistoryDocumentNormalize)->Unit(benchmark::kMillisecond);

// Loads and normalises the document once per iteration; with `fresh_memory` every freed
// page is given back to the kernel first (untimed), as for a process's first load.
void run_load_and_normalize(benchmark::State& state, bool fresh_memory) {
  const DocumentFile& file = document_file();
  for (auto _ : state) {
    if (fresh_memory) {
      state.PauseTiming();
      ::malloc_trim(0);
      state.ResumeTiming();
    }
    auto doc = kelvo::history::local_history_load(file.root(), kDrive, kFile);
    if (!doc.ok()) {
      state.SkipWithError("load failed");
      break;
    }
    kelvo::history::local_history_normalize(*doc);
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}

void BM_HistoryDocumentLoadAndNormalize(benchmark::State& state) { run_load_and_normalize(state, false); }
BENCHMARK(BM_HistoryDocumentLoadAndNormalize)->Unit(benchmark::kMillisecond);

void BM_HistoryDocumentLoadAndNormalizeFreshMemory(benchmark::State& state) { run_load_and_normalize(state, true); }
BENCHMARK(BM_HistoryDocumentLoadAndNormalizeFreshMemory)->Unit(benchmark::kMillisecond);

// The milliseconds kelvo_bench_load_once (beside this program) measured for one load
// and normalisation of the document in a process of its own; none when it failed.
std::optional<double> load_once_in_a_fresh_process(const fs::path& root) {
  std::error_code ec;
  const fs::path helper = fs::read_symlink("/proc/self/exe", ec).parent_path() / "kelvo_bench_load_once";
  if (ec) return std::nullopt;
  const std::string command = "'" + helper.string() + "' '" + root.string() + "' '" + std::string(kDrive) + "' '" +
                              std::string(kFile) + "' 50000";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  double ms = 0;
  const bool read = std::fscanf(out, "%lf", &ms) == 1;
  const int status = ::pclose(out);
  if (!read || status != 0) return std::nullopt;
  return ms;
}

// Loads and normalises the document in a new process for each pass: the first load
// after the program starts, its memory new to the process. The time is the one the
// process measured (its start and end are not counted).
void BM_HistoryDocumentLoadAndNormalizeFreshProcess(benchmark::State& state) {
  const DocumentFile& file = document_file();
  std::vector<double> times;
  for (auto _ : state) {
    auto ms = load_once_in_a_fresh_process(file.root());
    if (!ms) {
      state.SkipWithError("the fresh process failed (is kelvo_bench_load_once built?)");
      break;
    }
    state.SetIterationTime(*ms / 1000.0);
    times.push_back(*ms);
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
  }
  report(state);
}
BENCHMARK(BM_HistoryDocumentLoadAndNormalizeFreshProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

// Loading the file's history for use when three secondary storage pools each hold a
// copy of the same document beside the primary one.
class PooledDocument {
 public:
  PooledDocument() {
    const DocumentFile& primary = document_file();
    const std::string rel = kelvo::history::local_history_rel_path(kDrive, kFile);
    kelvo::history::HistoryStoragePoolsConfig config;
    for (int i = 0; i < 3; ++i) {
      std::string pattern = (fs::temp_directory_path() / "kelvo-bench-pool-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      pools_.emplace_back(pattern);
      auto path = kelvo::history::history_rel_to_abs(pools_.back(), rel);
      if (!path.ok()) continue;
      std::error_code ignored;
      fs::create_directories(path->parent_path(), ignored);
      (void)kelvo::write_file_atomic_at(*path, primary.text());
      config.secondary_pools.push_back({"pool_" + std::to_string(i), pools_.back().string(), std::nullopt, i + 1});
    }
    ok_ = pools_.size() == 3 &&
          kelvo::history::save_history_storage_pools_config(primary.root(), config).ok();
    state_ = kelvo::make_app_state(primary.root());
  }
  ~PooledDocument() {
    std::error_code ignored;
    for (const auto& pool : pools_) fs::remove_all(pool, ignored);
  }
  bool ok() const { return ok_; }
  const kelvo::AppState& state() const { return *state_; }

 private:
  std::vector<fs::path> pools_;
  std::shared_ptr<kelvo::AppState> state_;
  bool ok_ = false;
};

// Loads the file's history for use from `app` once per iteration.
void run_history_get(benchmark::State& state, bool set_up, const kelvo::AppState* app) {
  if (!set_up) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto doc = kelvo::history::local_history_get(*app, kDrive, kFile, {});
    if (!doc.ok() || doc->versions.empty()) {
      state.SkipWithError(doc.ok() ? "no versions" : doc.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}

void BM_HistoryDocumentGetWithThreePoolCopies(benchmark::State& state) {
  static const PooledDocument pooled;
  run_history_get(state, pooled.ok(), pooled.ok() ? &pooled.state() : nullptr);
}
BENCHMARK(BM_HistoryDocumentGetWithThreePoolCopies)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading the file's history for use when its 50 000 versions are spread over the
// primary copy and three secondary pools, as spill-over leaves them: each copy holds a
// quarter (the primary the newest).
class SpreadDocument {
 public:
  SpreadDocument() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-bench-spread-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    const LocalHistory whole = make_document(50000);
    const std::string rel = kelvo::history::local_history_rel_path(kDrive, kFile);
    kelvo::history::HistoryStoragePoolsConfig config;
    const size_t quarter = whole.versions.size() / 4;
    for (int part = 0; part < 4; ++part) {
      LocalHistory doc = whole;
      doc.versions.assign(whole.versions.begin() + part * quarter, whole.versions.begin() + (part + 1) * quarter);
      fs::path root = root_ / "History";
      if (part < 3) {
        root = root_ / ("pool_" + std::to_string(part));
        config.secondary_pools.push_back({"pool_" + std::to_string(part), root.string(), std::nullopt, part + 1});
      }
      auto path = kelvo::history::history_rel_to_abs(root, rel);
      if (!path.ok()) return;
      std::error_code ignored;
      fs::create_directories(path->parent_path(), ignored);
      if (!kelvo::write_file_atomic_at(*path, kelvo::kit::to_json_pretty(doc)).ok()) return;
    }
    ok_ = kelvo::history::save_history_storage_pools_config(root_, config).ok();
    state_ = kelvo::make_app_state(root_);
  }
  ~SpreadDocument() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  bool ok() const { return ok_; }
  const kelvo::AppState& state() const { return *state_; }

 private:
  fs::path root_;
  std::shared_ptr<kelvo::AppState> state_;
  bool ok_ = false;
};

void BM_HistoryDocumentGetSpreadOverFourCopies(benchmark::State& state) {
  static const SpreadDocument spread;
  run_history_get(state, spread.ok(), spread.ok() ? &spread.state() : nullptr);
}
BENCHMARK(BM_HistoryDocumentGetSpreadOverFourCopies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
