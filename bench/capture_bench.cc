// Capturing a large file, through the whole recording of a version and into the
// chunk store alone, beside the disk's own write speed: a new 1 GiB file and two
// re-saves of it with 1 % of the bytes changed (in one run in the middle, and in 128
// small runs scattered over the file), each stored as a delta version in automatic
// mode from a file on disk, sequentially (/1) and on the hashing pipeline (/N
// threads), and writing 1 GiB with one fdatasync. The chosen cut and why is the
// label; MiB_written is what the version added to the store. The three files live in
// $KELVO_BENCH_DIR (bench/capture_vs_restic.sh makes it on the data root's disk, backs
// the same files up with restic and removes it) or in a temporary folder that is
// removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/malloc_reuse.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunking_choice.h"
#include "history/chunks/delta_writer.h"
#include "history/documents/document_load.h"
#include "history/records/recent_file_item.h"
#include "history/versions/version_delete.h"
#include "seeded_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using namespace kelvo::history;

// The program keeps freed memory for reuse from its start (app/main.cc), so a plan's
// window and buffers land on pages an earlier pass touched; this benchmark process
// does the same before any thread runs, so the capture is measured as the program
// runs it (a fresh 32 MiB buffer costs about 100 ms of page faults here).
[[maybe_unused]] const bool kFreedMemoryKept = keep_freed_memory_for_reuse();

constexpr size_t kCaptureBytes = size_t{1} << 30;
constexpr const char* kCaptureChunkDir = "History/local/bench/capture.bin/chunks";
constexpr double kMiB = 1 << 20;

// The folder the two 1 GiB files and the stores lie in.
class CaptureFolder {
 public:
  CaptureFolder() {
    if (const char* given = std::getenv("KELVO_BENCH_DIR"); given != nullptr && *given != '\0') {
      path_ = given;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "kelvo-capture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      owned_ = true;
    }
  }
  ~CaptureFolder() {
    std::error_code ignored;
    if (owned_) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path new_file() const { return path_ / "new.bin"; }
  fs::path resaved_file() const { return path_ / "resaved.bin"; }
  fs::path scattered_file() const { return path_ / "scattered.bin"; }

 private:
  fs::path path_;
  bool owned_ = false;
};

std::string capture_seeded_bytes() { return bench::seeded_bytes(kCaptureBytes, 2026); }

// The scattered re-save changes 1 % of the bytes in this many runs of 83 886 bytes
// each, none overlapping another, at places drawn from a seeded stream. As measured,
// in automatic mode (the new file cut by the second FastCDC generation, about 1 000
// pieces) they touch 150 pieces (173 MiB stored again); over a history of fixed pieces
// 100 of its 256 (400 MiB), over the first FastCDC generation 93 of its 229 (509 MiB);
// restic adds 220 to 260 MiB. The run in the middle touches 14 pieces (13.7 MiB; 3
// fixed pieces, 12 MiB; restic 10 to 18 MiB).
constexpr size_t kScatteredRuns = 128;

void change_scattered(std::string& bytes) {
  const size_t run = kCaptureBytes / 100 / kScatteredRuns;
  const size_t spare = kCaptureBytes - run * kScatteredRuns;
  const std::string draws = bench::seeded_bytes(kScatteredRuns * 8, 7);
  std::vector<size_t> gaps(kScatteredRuns);
  for (size_t i = 0; i < kScatteredRuns; ++i) {
    uint64_t v = 0;
    std::memcpy(&v, draws.data() + 8 * i, 8);
    gaps[i] = static_cast<size_t>(v % (spare + 1));
  }
  // Sorted draws in the spare bytes, each moved past the runs before it.
  std::sort(gaps.begin(), gaps.end());
  for (size_t i = 0; i < kScatteredRuns; ++i) {
    const size_t start = gaps[i] + i * run;
    for (size_t k = 0; k < run; ++k) bytes[start + k] ^= 0x5a;
  }
}

// Writes the new file and its two re-saves (1 % of the bytes changed, in one run in
// the middle or in 128 scattered runs) once per process.
const CaptureFolder& capture_files() {
  static const CaptureFolder folder = [] {
    CaptureFolder f;
    const std::string bytes = capture_seeded_bytes();
    if (!write_file_atomic_at(f.new_file(), bytes).ok()) std::abort();
    std::string resaved = bytes;
    const size_t run = kCaptureBytes / 100;
    for (size_t i = 0; i < run; ++i) resaved[kCaptureBytes / 2 + i] ^= 0x5a;
    if (!write_file_atomic_at(f.resaved_file(), resaved).ok()) std::abort();
    std::string scattered = bytes;
    change_scattered(scattered);
    if (!write_file_atomic_at(f.scattered_file(), scattered).ok()) std::abort();
    return f;
  }();
  return folder;
}

DeltaWriteTarget capture_target(const fs::path& root, const std::string& version) {
  return {root, kCaptureChunkDir, root / "local/bench/capture.bin" / (version + ".manifest.json"), "bench-capture",
          1700000000, "capture.bin"};
}

struct CaptureRun {
  DeltaWriteResult written;
  ChunkingSelection selection;
};

// Stores `file` as a version: the automatic choice, then its plan written.
CaptureRun capture_auto(const fs::path& root, const std::string& version, const fs::path& file,
                        const ChunkPipeline& pipeline, benchmark::State& state) {
  CaptureRun run;
  auto source = FileContentSource::open(file);
  if (!source.ok()) {
    state.SkipWithError(source.error().message.c_str());
    return run;
  }
  const auto clock = system_clock_service();
  run.selection = chunking_mode_select("auto", root, kCaptureChunkDir, *source, *clock, pipeline);
  auto written = run.selection.plan.has_value()
                     ? write_delta_plan(capture_target(root, version), *run.selection.plan, *source, pipeline)
                     : write_local_delta_version(capture_target(root, version), *source, run.selection.mode, pipeline);
  if (!written.ok()) {
    state.SkipWithError(written.error().message.c_str());
    return run;
  }
  run.written = std::move(written).value();
  return run;
}

void label_capture(benchmark::State& state, const CaptureRun& run, double seconds) {
  const std::string mode(chunking_mode_report_text(run.selection.mode));
  const std::string reason = run.selection.choice && run.selection.choice->reason ? *run.selection.choice->reason
                                                                                    : "evaluated";
  const std::string eval_ms = run.selection.choice ? std::to_string(run.selection.choice->evaluation_ms) : "-";
  state.SetLabel("mode=" + mode + " skip_reason=" + reason + " eval_ms=" + eval_ms);
  state.counters["MiB_s"] = seconds > 0 ? static_cast<double>(state.iterations()) * kCaptureBytes / kMiB / seconds : 0;
  state.counters["chunks_written"] = static_cast<double>(run.written.chunks_written);
  state.counters["MiB_written"] = static_cast<double>(run.written.bytes_written) / kMiB;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The disk's anchor: 1 GiB written into a new file, then one fdatasync.
void BM_CaptureAnchorFsyncWrite1GiB(benchmark::State& state) {
  const CaptureFolder& files = capture_files();
  const std::string bytes = capture_seeded_bytes();
  const fs::path out = files.path() / "fsync-anchor.bin";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || !write_all(fd, bytes).ok() || ::fdatasync(fd) != 0) state.SkipWithError("fsync anchor failed");
    if (fd >= 0) ::close(fd);
    seconds += since(start);
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(out, ignored);
    state.ResumeTiming();
  }
  state.counters["MiB_s"] = static_cast<double>(state.iterations()) * kCaptureBytes / kMiB / seconds;
  // The CSV report wants the same counters in every run.
  state.counters["chunks_written"] = 0;
  state.counters["MiB_written"] = static_cast<double>(kCaptureBytes) / kMiB;
}
BENCHMARK(BM_CaptureAnchorFsyncWrite1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A new file: every chunk is written. Arg: hash threads (1 is the sequential path).
void BM_CaptureNewFile1GiB(benchmark::State& state) {
  const CaptureFolder& files = capture_files();
  const ChunkPipeline pipeline{static_cast<unsigned>(state.range(0))};
  const fs::path root = files.path() / "store-new";
  CaptureRun last;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    last = capture_auto(root, "v1", files.new_file(), pipeline, state);
    seconds += since(start);
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    state.ResumeTiming();
  }
  label_capture(state, last, seconds);
}
BENCHMARK(BM_CaptureNewFile1GiB)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Stores `file` as a version cut by `mode`, as a history stored in that mode has it.
CaptureRun capture_in_mode(const fs::path& root, const std::string& version, const fs::path& file,
                           ChunkingMode mode, const ChunkPipeline& pipeline, benchmark::State& state) {
  CaptureRun run;
  auto source = FileContentSource::open(file);
  auto written = source.ok() ? write_local_delta_version(capture_target(root, version), *source, mode, pipeline)
                             : IoResult<DeltaWriteResult>(std::move(source).take_failure());
  if (!written.ok()) {
    state.SkipWithError(written.error().message.c_str());
    return run;
  }
  run.selection.mode = mode;
  run.written = std::move(written).value();
  return run;
}

// A re-save: the new file is stored first (in automatic mode, or cut by `base_mode`),
// then each round stores `resaved` in automatic mode and afterwards removes what it
// added, so every round finds the same chunk folder.
void capture_resave(benchmark::State& state, const fs::path& resaved, const char* store,
                    std::optional<ChunkingMode> base_mode = std::nullopt) {
  const CaptureFolder& files = capture_files();
  const ChunkPipeline pipeline{static_cast<unsigned>(state.range(0))};
  const fs::path root = files.path() / store;
  std::error_code ignored;
  fs::remove_all(root, ignored);
  CaptureRun base = base_mode ? capture_in_mode(root, "v1", files.new_file(), *base_mode, pipeline, state)
                              : capture_auto(root, "v1", files.new_file(), pipeline, state);
  std::set<std::string> base_chunks;
  for (const ChunkEntry& c : base.written.manifest.chunks) base_chunks.insert(c.hash);
  CaptureRun last;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    last = capture_auto(root, "v2", resaved, pipeline, state);
    seconds += since(start);
    state.PauseTiming();
    for (const ChunkEntry& c : last.written.manifest.chunks) {
      if (!base_chunks.contains(c.hash)) fs::remove(*resolve_chunk_path(root, kCaptureChunkDir, c.hash), ignored);
    }
    fs::remove(capture_target(root, "v2").manifest_path, ignored);
    state.ResumeTiming();
  }
  label_capture(state, last, seconds);
  fs::remove_all(root, ignored);
}

// 1 % changed in one run in the middle.
void BM_CaptureResave1GiB(benchmark::State& state) {
  capture_resave(state, capture_files().resaved_file(), "store-resave");
}
BENCHMARK(BM_CaptureResave1GiB)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 1 % changed in 128 runs scattered over the file.
void BM_CaptureScatteredResave1GiB(benchmark::State& state) {
  capture_resave(state, capture_files().scattered_file(), "store-scattered");
}
BENCHMARK(BM_CaptureScatteredResave1GiB)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same scattered re-save over a history whose first version was cut by the first
// FastCDC generation, as earlier builds stored it when told to follow the content.
void BM_CaptureScatteredResaveOverFastCdc1GiB(benchmark::State& state) {
  capture_resave(state, capture_files().scattered_file(), "store-scattered-cdc", ChunkingMode::fastcdc_v1);
}
BENCHMARK(BM_CaptureScatteredResaveOverFastCdc1GiB)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same over a history of fixed pieces, as earlier builds stored every new file: it
// keeps its cut, after the second generation's short look.
void BM_CaptureScatteredResaveOverFixed1GiB(benchmark::State& state) {
  capture_resave(state, capture_files().scattered_file(), "store-scattered-fixed", ChunkingMode::fixed_4m);
}
BENCHMARK(BM_CaptureScatteredResaveOverFixed1GiB)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole recording of a version (record_local_version: duplicate rules, content
// hash, store, history document, index) from a file on a fresh data root, a "saved"
// checkpoint on a local drive with the default delta policy. The label says how the
// version was stored.
void label_recorded(benchmark::State& state, const std::string& stored, double seconds, uint64_t added_bytes) {
  state.SetLabel("stored=" + stored);
  state.counters["MiB_s"] = seconds > 0 ? static_cast<double>(state.iterations()) * kCaptureBytes / kMiB / seconds : 0;
  state.counters["chunks_written"] = 0;
  state.counters["MiB_written"] = static_cast<double>(added_bytes) / kMiB;
}

// The bytes of every regular file under `root`.
uint64_t bytes_under(const fs::path& root) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

// How the recorded version was stored: "delta" (a manifest), "snapshot" or "none".
std::string stored_as(const fs::path& root, const std::string& version_id) {
  auto doc = history::local_history_load(root, "drive_bench", "capture.bin");
  if (!doc.ok()) return "none";
  for (const auto& v : doc->versions) {
    if (v.id != version_id) continue;
    if (v.snapshot_rel.ends_with(".manifest.json")) return "delta";
    return v.snapshot_rel.empty() ? "none" : "snapshot";
  }
  return "none";
}

capture::RecordVersionRequest recorded_request(const fs::path& file) {
  capture::RecordVersionRequest request;
  request.drive_id = "drive_bench";
  request.file_name = "capture.bin";
  request.reason = "saved";
  request.source_path = file;
  return request;
}

void BM_RecordLocalVersionNewFile1GiB(benchmark::State& state) {
  const CaptureFolder& files = capture_files();
  const fs::path root = files.path() / "record-new";
  double seconds = 0;
  std::string stored = "none";
  uint64_t added = 0;
  for (auto _ : state) {
    auto app = make_app_state(root);
    const auto start = std::chrono::steady_clock::now();
    auto recorded = capture::record_local_version(*app, recorded_request(files.new_file()));
    seconds += since(start);
    if (!recorded.ok()) state.SkipWithError(recorded.error().message.c_str());
    else stored = stored_as(root, recorded->item.id);
    state.PauseTiming();
    added = bytes_under(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    state.ResumeTiming();
  }
  label_recorded(state, stored, seconds, added);
}
BENCHMARK(BM_RecordLocalVersionNewFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A re-save: the new file is recorded once, then each round records `resaved` and
// deletes that version again (untimed), so every round finds the same history.
// MiB_written is what the round added under the data root.
void record_resave(benchmark::State& state, const fs::path& resaved, const char* folder) {
  const CaptureFolder& files = capture_files();
  const fs::path root = files.path() / folder;
  std::error_code ignored;
  fs::remove_all(root, ignored);
  auto app = make_app_state(root);
  if (auto base = capture::record_local_version(*app, recorded_request(files.new_file())); !base.ok()) {
    state.SkipWithError(base.error().message.c_str());
    return;
  }
  double seconds = 0;
  std::string stored = "none";
  uint64_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t before = bytes_under(root);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto recorded = capture::record_local_version(*app, recorded_request(resaved));
    seconds += since(start);
    if (!recorded.ok()) {
      state.SkipWithError(recorded.error().message.c_str());
      break;
    }
    stored = stored_as(root, recorded->item.id);
    state.PauseTiming();
    const uint64_t after = bytes_under(root);
    added = after > before ? after - before : 0;
    (void)history::history_delete_version_core(*app, "drive_bench", "capture.bin", recorded->item.id);
    state.ResumeTiming();
  }
  label_recorded(state, stored, seconds, added);
  fs::remove_all(root, ignored);
}

void BM_RecordLocalVersionResave1GiB(benchmark::State& state) {
  record_resave(state, capture_files().resaved_file(), "record-resave");
}
BENCHMARK(BM_RecordLocalVersionResave1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RecordLocalVersionScatteredResave1GiB(benchmark::State& state) {
  record_resave(state, capture_files().scattered_file(), "record-scattered");
}
BENCHMARK(BM_RecordLocalVersionScatteredResave1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
