// A full-snapshot version of 1 GiB uploaded to the cloud stand-in on loopback, beside
// the yardstick `curl -T` of the same file to the same stand-in:
//   curl_mib_s:   curl's MiB/s;
//   ours_mib_s:   the upload's MiB/s (plan, streamed PUT with its SHA-256, completion);
//                 goal >= 0.9 x curl_mib_s;
//   rss_growth_mib: the process's peak resident size during the upload above its size
//                 before it (goal < 64 MiB; the stand-in streams bodies to disk).
// And a delta version of the same size (its content in FastCDC chunks in the chunk
// store, a manifest beside them) uploaded the same way: each distinct chunk read,
// checked and PUT, then the manifest and the completion:
//   delta_mib_s:  the delta upload's MiB/s, beside curl_mib_s of the same bytes;
//   delta_rss_growth_mib: as above.
// One run each; KELVO_CLOUD_BENCH_MIB changes the size.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/atomic_file.h"
#include "base/result.h"
#include "capture/delta_capture.h"
#include "history/chunks/content_source.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "cloud/cloud_hooks.h"
#include "cloud/cloud_upload.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "base/sha256.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/records/local_history_document.h"
#include "history/versions/version_paths.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"
#include "support/cloud_stand_in.h"
#include "support/temp_folder.h"
#include "cloud_bench_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using bench::cloud_bench_mib;
using bench::spawn_and_wait;
using bench::write_random_file;

uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  return 0;
}

bool curl_put(const fs::path& file, const std::string& url) {
  const std::string f = file.string();
  char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-f"),
                  const_cast<char*>("-o"), const_cast<char*>("/dev/null"), const_cast<char*>("-T"),
                  const_cast<char*>(f.c_str()), const_cast<char*>(url.c_str()), nullptr};
  return spawn_and_wait(argv);
}

// A data root with the cloud history on against a stand-in on loopback.
struct CloudBench {
  testing::TempFolder data, storage, work;
  testing::CloudStandIn stand_in{storage.path()};
  std::shared_ptr<AppState> state;

  bool start() {
    if (!stand_in.start()) return false;
    ::setenv("KELVO_CLOUD_HISTORY_BASE_URL", stand_in.origin().c_str(), 1);
    state = make_app_state(data.path());
    cloud::install_cloud_history_client(*state->services);
    (void)app_preferences_update(data.path(), [](AppPreferences& p) {
      p.cloud_history.enabled = true;
      return true;
    });
    (void)cloud_history_token_set(*state->services->credentials, stand_in.token());
    return true;
  }
};

struct Timed {
  double curl_rate = 0, ours_rate = 0, rss_growth_mib = 0, ours_s = 0;
};

// `curl -T file`, then the upload of `version_id` of d1/big.psd; an error text or the
// figures.
Result<Timed, std::string> curl_then_upload(CloudBench& bench, const fs::path& file, const std::string& version_id,
                                            uint64_t mib) {
  const auto curl_start = std::chrono::steady_clock::now();
  if (!curl_put(file, bench.stand_in.origin() + "/storage/curl/bench")) return failure(std::string("curl -T failed"));
  const double curl_s = Seconds(std::chrono::steady_clock::now() - curl_start).count();
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const uint64_t rss_before = status_kib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto out = cloud::cloud_history_upload_version(*bench.state, "d1", "big.psd", version_id);
  Timed t;
  t.ours_s = Seconds(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = status_kib("VmHWM");
  if (!out.ok()) return failure(out.error());
  if (!out->has_value()) return failure(std::string("off"));
  t.curl_rate = static_cast<double>(mib) / curl_s;
  t.ours_rate = static_cast<double>(mib) / t.ours_s;
  t.rss_growth_mib = peak > rss_before ? static_cast<double>(peak - rss_before) / 1024.0 : 0.0;
  return t;
}

void BM_CloudFullUploadVsCurl(benchmark::State& run) {
  const uint64_t mib = cloud_bench_mib();
  const uint64_t size = mib << 20;
  CloudBench bench;
  if (!bench.start()) return run.SkipWithError("the stand-in did not start");

  history::LocalHistoryVersion v;
  v.id = "ev_bench";
  v.timestamp_ms = 1;
  v.reason = "saved";
  v.snapshot_rel = history::version_snapshot_rel_path("d1", "big.psd", v.id);
  const fs::path stored = *history::history_rel_to_abs(history_root(bench.data.path()), v.snapshot_rel);
  fs::create_directories(stored.parent_path());
  v.content_hash = write_random_file(stored, size);
  v.size_bytes = size;
  history::LocalHistory doc = history::new_local_history("d1", "big.psd");
  doc.versions = {v};
  if (!history::local_history_persist(*bench.state, history::local_history_rel_path("d1", "big.psd"), doc, {}).ok())
    return run.SkipWithError("the history could not be written");
  ::sync();

  for (auto _ : run) {
    auto t = curl_then_upload(bench, stored, v.id, mib);
    if (!t.ok()) return run.SkipWithError(t.error().c_str());
    run.SetIterationTime(t->ours_s);
    run.counters["curl_mib_s"] = t->curl_rate;
    run.counters["ours_mib_s"] = t->ours_rate;
    run.counters["ours_x_curl"] = t->ours_rate / t->curl_rate;
    run.counters["rss_growth_mib"] = t->rss_growth_mib;
    std::printf("%llu MiB full snapshot: curl -T %.1f MiB/s; ours %.1f MiB/s (%.2fx, goal 0.9x); peak RSS growth "
                "%.1f MiB (goal < 64)\n",
                static_cast<unsigned long long>(mib), t->curl_rate, t->ours_rate, t->ours_rate / t->curl_rate,
                t->rss_growth_mib);
  }
  for (const auto& p : bench.stand_in.problems()) std::printf("stand-in problem: %s\n", p.c_str());
}
BENCHMARK(BM_CloudFullUploadVsCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_CloudDeltaUploadVsCurl(benchmark::State& run) {
  const uint64_t mib = cloud_bench_mib();
  const uint64_t size = mib << 20;
  CloudBench bench;
  if (!bench.start()) return run.SkipWithError("the stand-in did not start");

  const fs::path source_path = bench.work.path() / "big.psd";
  const std::string hash = write_random_file(source_path, size);
  auto source = history::FileContentSource::open(source_path);
  if (!source.ok()) return run.SkipWithError("the content could not be opened");
  auto v = capture::write_delta_version_entry(
      *bench.state, capture::DeltaVersionInput{"d1", "big.psd", "ev_delta", 1700000000000, "saved", "", {}, hash},
      *source, size);
  if (!v) return run.SkipWithError("the delta version was not written");
  {
    auto h = history::FileHistory::open_for_write(*bench.state, "d1", history::FileKey::of("big.psd"));
    if (!h.ok()) return run.SkipWithError("the history could not be opened");
    h->edit().versions.push_back(*v);
    if (!h->commit(history::load_history_storage_pools_config(bench.data.path())).ok())
      return run.SkipWithError("the history could not be written");
  }
  ::sync();

  for (auto _ : run) {
    auto t = curl_then_upload(bench, source_path, v->id, mib);
    if (!t.ok()) return run.SkipWithError(t.error().c_str());
    size_t chunks = 0;
    for (const auto& [path, puts] : bench.stand_in.storage_puts()) chunks += path.rfind("/storage/chunk/", 0) == 0;
    run.SetIterationTime(t->ours_s);
    run.counters["curl_mib_s"] = t->curl_rate;
    run.counters["delta_mib_s"] = t->ours_rate;
    run.counters["delta_x_curl"] = t->ours_rate / t->curl_rate;
    run.counters["delta_rss_growth_mib"] = t->rss_growth_mib;
    run.counters["chunks"] = static_cast<double>(chunks);
    std::printf("%llu MiB delta version (%zu chunks): curl -T %.1f MiB/s; ours %.1f MiB/s (%.2fx); peak RSS growth "
                "%.1f MiB\n",
                static_cast<unsigned long long>(mib), chunks, t->curl_rate, t->ours_rate, t->ours_rate / t->curl_rate,
                t->rss_growth_mib);
  }
  for (const auto& p : bench.stand_in.problems()) std::printf("stand-in problem: %s\n", p.c_str());
}
BENCHMARK(BM_CloudDeltaUploadVsCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvo
