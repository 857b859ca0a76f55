// A full-snapshot cloud version of 1 GiB downloaded from the cloud stand-in on
// loopback, beside the yardstick `curl -o` of the same stored object from the same
// stand-in (in the same folder, a round of each in turn, three rounds):
//   curl_mib_s: curl's MiB/s (it neither syncs nor hashes);
//   curl_sync_mib_s: curl's, then `sync FILE` of what it wrote (the floor of a download
//               that must be on the disk when it is done);
//   ours_mib_s: the download as a restore asks it (the plan, the streamed GET into a
//               file beside the destination, the content hash checked, one sync, the
//               rename); goal >= 0.9 x curl_mib_s.
// The medians of the rounds. KELVO_CLOUD_BENCH_MIB changes the size.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/atomic_file.h"
#include "base/sha256.h"
#include "cloud/cloud_hooks.h"
#include "cloud/cloud_upload.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/hooks/cloud_version_download.h"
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

bool sync_file_now(const fs::path& file) {
  const std::string f = file.string();
  char* argv[] = {const_cast<char*>("sync"), const_cast<char*>(f.c_str()), nullptr};
  return spawn_and_wait(argv);
}

bool curl_get(const std::string& url, const fs::path& out) {
  const std::string o = out.string();
  char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-f"),
                  const_cast<char*>("-o"), const_cast<char*>(o.c_str()), const_cast<char*>(url.c_str()), nullptr};
  return spawn_and_wait(argv);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_CloudFullDownloadVsCurl(benchmark::State& run) {
  const uint64_t mib = cloud_bench_mib();
  testing::TempFolder data, storage, work;
  testing::CloudStandIn stand_in{storage.path()};
  if (!stand_in.start()) return run.SkipWithError("the stand-in did not start");
  ::setenv("KELVO_CLOUD_HISTORY_BASE_URL", stand_in.origin().c_str(), 1);
  auto state = make_app_state(data.path());
  cloud::install_cloud_history_client(*state->services);
  (void)app_preferences_update(data.path(), [](AppPreferences& p) {
    p.cloud_history.enabled = true;
    return true;
  });
  (void)cloud_history_token_set(*state->services->credentials, stand_in.token());

  history::LocalHistoryVersion v;
  v.id = "ev_bench";
  v.timestamp_ms = 1;
  v.reason = "saved";
  v.snapshot_rel = history::version_snapshot_rel_path("d1", "big.psd", v.id);
  const fs::path stored = *history::history_rel_to_abs(history_root(data.path()), v.snapshot_rel);
  fs::create_directories(stored.parent_path());
  v.content_hash = write_random_file(stored, mib << 20);
  v.size_bytes = mib << 20;
  history::LocalHistory doc = history::new_local_history("d1", "big.psd");
  doc.versions = {v};
  if (!history::local_history_persist(*state, history::local_history_rel_path("d1", "big.psd"), doc, {}).ok())
    return run.SkipWithError("the history could not be written");
  auto uploaded = cloud::cloud_history_upload_version(*state, "d1", "big.psd", v.id);
  if (!uploaded.ok() || !uploaded->has_value()) return run.SkipWithError("the upload failed");
  const std::string cloud_id = (*uploaded)->cloud_version_id;
  const std::string object_url = stand_in.origin() + "/storage/full/" + cloud_id;
  fs::remove(stored);
  ::sync();

  for (auto _ : run) {
    std::vector<double> curl_s, curl_sync_s, ours_s;
    for (int round = 0; round < 3; ++round) {
      const fs::path curl_out = work.path() / "curl.psd";
      const fs::path ours_out = work.path() / "ours.psd";
      auto start = std::chrono::steady_clock::now();
      if (!curl_get(object_url, curl_out)) return run.SkipWithError("curl -o failed");
      curl_s.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
      if (!sync_file_now(curl_out)) return run.SkipWithError("sync FILE failed");
      curl_sync_s.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
      start = std::chrono::steady_clock::now();
      Status got = history::cloud_history_download_version(*state, cloud_id, ours_out, *v.content_hash);
      ours_s.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
      if (!got.ok()) return run.SkipWithError(got.error().c_str());
      fs::remove(curl_out);
      fs::remove(ours_out);
      ::sync();
    }
    const double curl_rate = static_cast<double>(mib) / median_of(curl_s);
    const double ours_rate = static_cast<double>(mib) / median_of(ours_s);
    const double curl_sync_rate = static_cast<double>(mib) / median_of(curl_sync_s);
    run.SetIterationTime(median_of(ours_s));
    run.counters["curl_mib_s"] = curl_rate;
    run.counters["ours_mib_s"] = ours_rate;
    run.counters["ours_x_curl"] = ours_rate / curl_rate;
    run.counters["curl_sync_mib_s"] = curl_sync_rate;
    std::printf("%llu MiB full snapshot download: curl -o %.1f MiB/s; ours %.1f MiB/s (%.2fx, goal 0.9x); "
                "curl -o then sync FILE %.1f MiB/s (ours %.2fx of it)\n",
                static_cast<unsigned long long>(mib), curl_rate, ours_rate, ours_rate / curl_rate, curl_sync_rate,
                ours_rate / curl_sync_rate);
  }
  for (const auto& p : stand_in.problems()) std::printf("stand-in problem: %s\n", p.c_str());
}
BENCHMARK(BM_CloudFullDownloadVsCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvo
