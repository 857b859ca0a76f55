// The chunk store's costs: SHA-256 through our helper beside raw EVP throughput, the
// FastCDC cut, writing a new and a 1 %-changed 256 MiB delta version (the automatic
// choice's hashes reused by the write), and rebuilding 256 MiB into a file. Data lives
// in a fresh temporary folder that is removed at the end. The disk-bound ones report
// wall-clock rates (fsync included).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunking_choice.h"
#include "history/chunks/delta_materialise.h"
#include "history/chunks/delta_writer.h"
#include "history/chunks/fastcdc_chunker.h"
#include "base/sha256.h"
#include "seeded_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using namespace kelvo::history;

constexpr size_t kGiB = size_t{1} << 30;
constexpr size_t kVersionBytes = size_t{256} << 20;
// Divides 1 GiB into exactly 256 pieces, so both SHA-256 loops end on a piece boundary with no
// short tail.
constexpr size_t kHashPiece = size_t{4} << 20;
// Relative to the root. The choice, the write and the rebuild must all be given this same folder,
// or the rebuild would look for its chunks in the wrong place.
constexpr const char* kBenchChunkDir = "History/local/bench/file.bin/chunks";

// Built on the first call and kept until the process ends, so views into it stay valid. The
// benchmarks call it ahead of their loops, which keeps the generation out of the timings.
const std::string& seeded_gib() {
  static const std::string bytes = bench::seeded_bytes(kGiB, 2024);
  return bytes;
}

class BenchFolder {
 public:
  BenchFolder() {
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and holds the real
    // folder name afterwards. If it fails, path_ stays empty and the destructor removes nothing.
    std::string pattern = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchFolder() {
    // With an error code, a failed removal is reported here instead of thrown out of the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Versions share the chunk folder but each has its own manifest: "v1" gives
// local/bench/file.bin/v1.manifest.json under the root. That lets a later version be written
// beside the chunks of an earlier one.
DeltaWriteTarget bench_target(const fs::path& root, const std::string& version) {
  return {root, kBenchChunkDir, root / "local/bench/file.bin" / (version + ".manifest.json"), "bench-file", 1700000000,
          "file.bin"};
}

// Chooses the cut automatically and writes the chosen plan: each piece hashed once.
DeltaWriteResult write_auto(const fs::path& root, const std::string& version, std::string_view content,
                            benchmark::State& state) {
  MemoryContentSource source(content);
  const auto clock = system_clock_service();
  ChunkingSelection s = chunking_mode_select("auto", root, kBenchChunkDir, source, *clock);
  // The choice may come back with a plan or with just a mode. Without a plan, the writer gets the
  // mode and the source and does the cutting itself.
  auto written = s.plan.has_value() ? write_delta_plan(bench_target(root, version), *s.plan, source)
                                    : write_local_delta_version(bench_target(root, version), source, s.mode);
  if (!written.ok()) {
    state.SkipWithError(written.error().message.c_str());
    return {};
  }
  return std::move(written).value();
}

void BM_Sha256Helper1GiB(benchmark::State& state) {
  const std::string& data = seeded_gib();
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kHashPiece) {
      benchmark::DoNotOptimize(sha256_hex(std::string_view(data).substr(at, kHashPiece)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Helper1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Hashes the same 4 MiB pieces as the helper's benchmark with one reused context, so the gap
// between the two rates is the helper's own cost, its hex text included.
void BM_Sha256RawEvp1GiB(benchmark::State& state) {
  const std::string& data = seeded_gib();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kHashPiece) {
      // A finished context must be initialised again before it takes more data; this also gives
      // each piece its own digest.
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      EVP_DigestUpdate(ctx, data.data() + at, kHashPiece);
      EVP_DigestFinal_ex(ctx, digest, &length);
      benchmark::DoNotOptimize(digest);
    }
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256RawEvp1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FastCdcCut1GiB(benchmark::State& state) {
  const std::string& data = seeded_gib();
  size_t pieces = 0;
  for (auto _ : state) {
    auto cut = fastcdc_split(data);
    pieces = cut.size();
    benchmark::DoNotOptimize(cut);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_FastCdcCut1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteNewDelta256MiB(benchmark::State& state) {
  const std::string_view content = std::string_view(seeded_gib()).substr(0, kVersionBytes);
  DeltaWriteResult last;
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the removal happens at reset(), while the timer is paused. A plain
    // local would be removed at the end of the loop body, after timing resumes.
    auto folder = std::make_unique<BenchFolder>();
    state.ResumeTiming();
    last = write_auto(folder->path(), "v1", content, state);
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVersionBytes));
  state.counters["chunks_written"] = static_cast<double>(last.chunks_written);
  state.counters["fastcdc"] = last.manifest.chunking_mode == ChunkingMode::fastcdc_v1 ? 1 : 0;
}
// Real time makes the rate include waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_WriteNewDelta256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WriteOnePercentChangedDelta256MiB(benchmark::State& state) {
  BenchFolder folder;
  const std::string base(std::string_view(seeded_gib()).substr(0, kVersionBytes));
  // Written before the loop, so it is untimed, and its chunks are already in the folder when the
  // first changed version arrives.
  write_auto(folder.path(), "v1", base, state);
  std::string changed = base;
  // 1 % of the bytes, in one run in the middle.
  const size_t run = kVersionBytes / 100;
  // XOR with a non-zero value alters every byte it touches: 268435456 / 100 = 2684354 bytes,
  // starting at offset 134217728.
  for (size_t i = 0; i < run; ++i) changed[kVersionBytes / 2 + i] ^= 0x5a;
  DeltaWriteResult last;
  int round = 0;
  for (auto _ : state) {
    // Each round changes a different byte, so its chunks are new again.
    state.PauseTiming();
    changed[kVersionBytes / 2] = static_cast<char>(round);
    state.ResumeTiming();
    // Rounds 0, 1 and 2 write v2, v3 and v4, so no round replaces the manifest of the base, v1.
    last = write_auto(folder.path(), "v" + std::to_string(2 + round++), changed, state);
  }
  // Counts the whole 256 MiB read in each round, not just what was stored; MiB_written gives the
  // last round's stored amount.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVersionBytes));
  state.counters["chunks_written"] = static_cast<double>(last.chunks_written);
  state.counters["MiB_written"] = static_cast<double>(last.bytes_written) / (1 << 20);
  state.counters["fastcdc"] = last.manifest.chunking_mode == ChunkingMode::fastcdc_v1 ? 1 : 0;
}
BENCHMARK(BM_WriteOnePercentChangedDelta256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Materialise256MiB(benchmark::State& state) {
  BenchFolder folder;
  const std::string_view content = std::string_view(seeded_gib()).substr(0, kVersionBytes);
  write_auto(folder.path(), "v1", content, state);
  // Taken from the same helper that the write used, so the two paths cannot drift apart.
  const fs::path manifest = bench_target(folder.path(), "v1").manifest_path;
  for (auto _ : state) {
    // Each pass rebuilds to the same destination, so from the second pass on restored.bin already
    // exists.
    auto n = materialize_manifest_to_path(folder.path(), kBenchChunkDir, manifest, folder.path() / "restored.bin");
    if (!n.ok()) state.SkipWithError(n.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVersionBytes));
}
BENCHMARK(BM_Materialise256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
