// Loading and normalising a 50 000-version history document from a real file, next to
// the record kit's bare read of the same text.
//
// Measured with the default allocator, untuned (the program sets no malloc options):
// after the first load, glibc's dynamic mmap threshold keeps the freed blocks (the
// text, the versions array) for the next one, as it does in the running program. The
// FreshMemory case gives every freed page back to the kernel before each pass
// (malloc_trim), which is what a load costs when its memory is new: each page's first
// write is paid again.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/data_files.h"
#include "base/record_kit/record_io.h"
#include "history/document_load.h"
#include "history/document_normalize.h"
#include "history/document_paths.h"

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

void report(benchmark::State& state) {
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

void BM_HistoryDocumentLoadAndNormalize(benchmark::State& state) {
  const DocumentFile& file = document_file();
  for (auto _ : state) {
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
BENCHMARK(BM_HistoryDocumentLoadAndNormalize)->Unit(benchmark::kMillisecond);

void BM_HistoryDocumentLoadAndNormalizeFreshMemory(benchmark::State& state) {
  const DocumentFile& file = document_file();
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    state.ResumeTiming();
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
BENCHMARK(BM_HistoryDocumentLoadAndNormalizeFreshMemory)->Unit(benchmark::kMillisecond);

}  // namespace
