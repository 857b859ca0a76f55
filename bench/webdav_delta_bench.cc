// A WebDAV drive's file stored as a delta on a real Apache mod_dav server on loopback,
// beside the yardstick `curl -T` of the same file to the same server:
//   curl_s:         the wall time of `curl -T` of the 256 MiB file;
//   new_s:          a delta commit of the file as new (every chunk uploaded and read
//                   back, manifest, head and pointer checked); goal <= 3 x curl_s;
//   changed_s:      the commit of the same file with 1 % of it (2.56 MiB in one
//                   stretch) rewritten; goal <= 1 x curl_s;
//   changed_up_pct: the bytes that commit uploaded, in percent of the file (goal <= 2).
// One run; KELVO_DELTA_BENCH_MIB changes the size.
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "activity/activity_log.h"
#include "core/app_state.h"
#include "support/temp_folder.h"
#include "support/apache_server.h"
#include "webdav/delta/delta_drive_commit.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

std::string seeded(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

bool curl_upload(const fs::path& file, const std::string& url) {
  const std::string f = file.string();
  const std::string auth = std::string(testing::ApacheServer::kUser) + ":" + testing::ApacheServer::kPassword;
  char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-f"),
                  const_cast<char*>("-o"), const_cast<char*>("/dev/null"), const_cast<char*>("-T"),
                  const_cast<char*>(f.c_str()), const_cast<char*>("-u"), const_cast<char*>(auth.c_str()),
                  const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "curl", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint64_t last_uploaded_bytes(const fs::path& root) {
  auto items = activity_log_list(root, 50);
  if (!items.ok()) return 0;
  for (const ActivityItem& item : *items) {
    if (item.kind == "delta.drive.commit") return item.meta.value("bytesUploadedApprox", uint64_t{0});
  }
  return 0;
}

void BM_WebdavDeltaCommitVsCurl(benchmark::State& run) {
  size_t mib = 256;
  if (const char* given = std::getenv("KELVO_DELTA_BENCH_MIB"); given != nullptr && *given != '\0')
    mib = static_cast<size_t>(std::strtoull(given, nullptr, 10));
  std::string error;
  auto server = testing::ApacheServer::start(error);
  if (!server) return run.SkipWithError(("Apache did not start: " + error).c_str());
  testing::TempFolder work;
  testing::TempFolder data;
  server->make_remote_folder("bench");
  const fs::path file = work.path() / "big.bin";
  const uint64_t size = static_cast<uint64_t>(mib) << 20;
  std::string bytes = seeded(static_cast<size_t>(size), 3);
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The file as a saved file is: on disk, not the benchmark's own dirty pages that the
  // first sync of anything on the volume (the activity log's) would wait for.
  ::sync();

  AppState state;
  state.root = data.path();
  Drive drive;
  drive.id = "drv_bench";
  drive.name = "bench";
  drive.type = "webdav";
  drive.server_url = server->dav_url();
  drive.username = testing::ApacheServer::kUser;
  webdav::DeltaDriveCommitRequest request;
  request.drive = &drive;
  request.local_path = file;
  request.remote_path = "bench/big.bin";
  request.password = testing::ApacheServer::kPassword;
  request.policy.remote_upload_enabled = true;
  request.policy.min_file_bytes = 1;
  request.policy.chunking_mode = "auto";

  for (auto _ : run) {
    const auto curl_start = std::chrono::steady_clock::now();
    if (!curl_upload(file, server->dav_url() + "bench/curl.bin")) return run.SkipWithError("curl -T failed");
    const double curl_s = Seconds(std::chrono::steady_clock::now() - curl_start).count();

    const auto new_start = std::chrono::steady_clock::now();
    auto first = webdav::delta_drive_commit(state, request);
    const double new_s = Seconds(std::chrono::steady_clock::now() - new_start).count();
    if (!first.ok() || !*first) return run.SkipWithError("the first delta commit failed");

    const size_t stretch = static_cast<size_t>(size / 100);
    bytes.replace(static_cast<size_t>(size / 3) + 12345, stretch, seeded(stretch, 77));
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ::sync();
    const auto changed_start = std::chrono::steady_clock::now();
    auto second = webdav::delta_drive_commit(state, request);
    const double changed_s = Seconds(std::chrono::steady_clock::now() - changed_start).count();
    if (!second.ok() || !*second) return run.SkipWithError("the second delta commit failed");
    const double up_pct = 100.0 * static_cast<double>(last_uploaded_bytes(state.root)) / static_cast<double>(size);

    run.SetIterationTime(new_s + changed_s);
    run.counters["curl_s"] = curl_s;
    run.counters["new_s"] = new_s;
    run.counters["new_x_curl"] = new_s / curl_s;
    run.counters["changed_s"] = changed_s;
    run.counters["changed_x_curl"] = changed_s / curl_s;
    run.counters["changed_up_pct"] = up_pct;
    std::printf("%zu MiB: curl -T %.2f s; delta new %.2f s (%.2fx, goal 3x); 1%% changed %.2f s (%.2fx, goal 1x), "
                "uploaded %.2f %% (goal 2 %%)\n",
                mib, curl_s, new_s, new_s / curl_s, changed_s, changed_s / curl_s, up_pct);
  }
}

BENCHMARK(BM_WebdavDeltaCommitVsCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvo
