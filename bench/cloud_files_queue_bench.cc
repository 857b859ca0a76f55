// The placeholder drive's queue moving 1 GiB each way to Apache on loopback, beside
// curl moving the same file in the same run (the yardsticks):
//   download: a "download" entry fetching the item into the content cache, beside
//             `curl -o` of the same file; goal >= 0.8 x curl's MiB/s;
//   write-back: a "modify" entry putting a staged copy with If-Match (and recording
//             it as a version), beside `curl -T` of the same file; goal >= 0.8 x.
//             Beside them, the same upload and recording one after the other (the
//             write-back's former order), so the gain of recording alongside the
//             upload is measured in the same run.
// Each round changes the file's first bytes, so every recording stores a new version.
// Each timed transfer starts on a clean disk (the one before written out, untimed), and
// the entry's fetched file is synced a moment after it, as the queue's tick does.
// From the second round on the file has versions of its own (the write-backs'), and the
// download entry fills the cache from the newest one, as the queue does, instead of a GET.
// KELVO_QUEUE_BENCH_MIB changes the size. Run pinned, HOME private: on four cores
// (taskset -c 4-7) as a desktop has them; on two (taskset -c 6-7) the write-back's
// recording shares them with curl and Apache, which the anchor does not.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/atomic_file.h"
#include "capture/record_local_version.h"
#include "cloud_files/cache_syncs.h"
#include "seeded_bytes.h"
#include "cloud_files/entry_dispatch.h"
#include "cloud_files/queue_files.h"
#include "core/app_state.h"
#include "drives/drive_registry.h"
#include "os/credentials/credential_store.h"
#include "support/apache_server.h"
#include "support/temp_folder.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"
#include "webdav/webdav_transfers.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using testing::ApacheServer;

bool run_curl(std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("curl"));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `size` bytes of the seeded stream, written in 8 MiB blocks of their own seeds.
void write_random_file(const fs::path& p, uint64_t size) {
  const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  for (uint64_t at = 0, n = 0; at < size; at += 8 << 20, ++n) {
    const std::string block = bench::seeded_bytes(8 << 20, 0x9e3779b97f4a7c15ull + n);
    (void)write_all(fd, std::string_view(block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), size - at))));
  }
  ::fsync(fd);
  ::close(fd);
}

// Writes the round's number over the file's first eight bytes, in place.
void mark_round(const fs::path& p, uint64_t round) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::pwrite(fd, &round, sizeof(round), 0);
  ::close(fd);
}

void BM_QueueDownloadAndWriteBackVsCurl(benchmark::State& run) {
  uint64_t mib = 1024;
  if (const char* given = std::getenv("KELVO_QUEUE_BENCH_MIB"); given != nullptr && *given != '\0')
    mib = std::strtoull(given, nullptr, 10);
  const uint64_t size = mib << 20;
  std::string error;
  auto server = ApacheServer::start(error);
  if (!server) return run.SkipWithError(error.c_str());
  server->make_remote_folder("bench");
  const fs::path remote = server->dav_folder() / "bench" / "big.bin";
  write_random_file(remote, size);

  testing::TempFolder data, cf, local;
  fs::create_directories(data.path() / "Logs");
  auto state = make_app_state(data.path());
  const std::string drive_id = "drive_webdav_1700000000000";
  Drive d;
  d.id = drive_id;
  d.name = "Bench";
  d.type = "webdav";
  d.status = "online";
  d.server_url = server->dav_url();
  d.username = ApacheServer::kUser;
  d.mount_point = "bench";
  DrivesFile file;
  file.drives = {d};
  if (!drives_json_write(data.path(), kDrivesFileRel, file).ok()) return run.SkipWithError("drives.json");
  (void)drive_password_set(*state->services->credentials, drive_id, ApacheServer::kPassword);
  const std::string item = webdav::webdav_item_id("", "big.bin");
  (void)webdav::items_store_modify(data.path(), drive_id, [&](webdav::ItemMap& map) -> IoResult<bool> {
    webdav::ItemRecord r;
    r.item_id = item;
    r.parent_id = std::string(webdav::kRootContainerId);
    r.path = "/big.bin";
    r.name = "big.bin";
    r.size = static_cast<int64_t>(size);
    map[item] = r;
    return true;
  });
  cloud_files::QueueEnv env{data.path(), cf.path(), state->services->credentials, state};
  auto drives = load_drives(data.path());
  if (!drives.ok()) return run.SkipWithError("drives");
  const std::string auth = std::string(ApacheServer::kUser) + ":" + ApacheServer::kPassword;
  const std::string url = server->dav_url() + "bench/big.bin";
  const fs::path cache = cf.path() / "Cache" / drive_id / item / "big.bin";
  ::sync();

  uint64_t round = 0;
  for (auto _ : run) {
    // Download: curl, then the entry. Each timed transfer starts on a clean disk (what
    // the one before left dirty written out first, untimed), so that neither pays for
    // the other's write-back.
    const fs::path curl_out = local.path() / "curl.bin";
    ::sync();
    const auto c0 = std::chrono::steady_clock::now();
    if (!run_curl({"-s", "-f", "-u", auth, "-o", curl_out.string(), url})) return run.SkipWithError("curl -o failed");
    const double curl_down_s = Seconds(std::chrono::steady_clock::now() - c0).count();
    fs::remove(curl_out);
    fs::remove_all(cf.path() / "Cache");
    cloud_files::QueueEntry down;
    down.type = "download";
    down.domain_id = drive_id;
    down.item_id = item;
    // As the queue's tick runs it: the fetched file's sync owed, a moment after the
    // fetch (run here, untimed, before the next transfer).
    env.cache_syncs = std::make_shared<cloud_files::CacheSyncs>(data.path());
    ::sync();
    const auto d0 = std::chrono::steady_clock::now();
    auto fetched = cloud_files::queue_process_entry(env, *drives, down);
    const double ours_down_s = Seconds(std::chrono::steady_clock::now() - d0).count();
    if (!fetched.ok()) return run.SkipWithError(fetched.error().message.c_str());
    env.cache_syncs->finish();
    env.cache_syncs.reset();

    // Write-back: curl -T of the same bytes to another name, then the entry with the
    // staged copy (a link to the cached file: nothing copied) put with If-Match.
    mark_round(cache, round * 2);
    ::sync();
    const auto c1 = std::chrono::steady_clock::now();
    if (!run_curl({"-s", "-f", "-u", auth, "-o", "/dev/null", "-T", cache.string(), server->dav_url() + "bench/curl.bin"}))
      return run.SkipWithError("curl -T failed");
    const double curl_up_s = Seconds(std::chrono::steady_clock::now() - c1).count();
    const fs::path staged = cloud_files::staged_copies_dir(cf.path()) / drive_id / item / "big.bin";
    fs::create_directories(staged.parent_path());
    fs::remove(staged);
    fs::create_hard_link(cache, staged);
    auto head = webdav::webdav_head(server->dav_url(), "bench", "big.bin", ApacheServer::kUser, ApacheServer::kPassword);
    cloud_files::QueueEntry up;
    up.type = "modify";
    up.domain_id = drive_id;
    up.item_id = item;
    up.target_path = "big.bin";
    up.contents_path = staged.string();
    if (head.ok()) up.expected_etag = head->etag;
    ::sync();
    const auto u0 = std::chrono::steady_clock::now();
    auto put = cloud_files::queue_process_entry(env, *drives, up);
    const double ours_up_s = Seconds(std::chrono::steady_clock::now() - u0).count();
    if (!put.ok()) return run.SkipWithError(put.error().message.c_str());

    // The former order: the same upload, then the recording from the same file.
    mark_round(cache, round * 2 + 1);
    ::sync();
    const auto f0 = std::chrono::steady_clock::now();
    IoStatus former_put = webdav::webdav_put_file(server->dav_url(), "bench", "former.bin", ApacheServer::kUser,
                                                  ApacheServer::kPassword, cache, std::nullopt);
    if (!former_put.ok()) return run.SkipWithError(former_put.error().message.c_str());
    capture::RecordVersionRequest former;
    former.drive_id = drive_id;
    former.file_name = "former.bin";
    former.reason = "saved";
    former.source_path = cache;
    auto former_recorded = capture::record_local_version(*state, former);
    if (!former_recorded.ok()) return run.SkipWithError(former_recorded.error().message.c_str());
    const double former_up_s = Seconds(std::chrono::steady_clock::now() - f0).count();
    ++round;

    const double m = static_cast<double>(mib);
    run.SetIterationTime(ours_down_s + ours_up_s);
    run.counters["curl_down_mib_s"] = m / curl_down_s;
    run.counters["ours_down_mib_s"] = m / ours_down_s;
    run.counters["curl_up_mib_s"] = m / curl_up_s;
    run.counters["ours_up_mib_s"] = m / ours_up_s;
    run.counters["former_up_mib_s"] = m / former_up_s;
    std::printf("%llu MiB: download curl %.1f MiB/s, ours %.1f MiB/s (%.2fx); write-back curl -T %.1f MiB/s, ours "
                "%.1f MiB/s (%.2fx), former order %.1f MiB/s (%.2fx); goal 0.8x\n",
                static_cast<unsigned long long>(mib), m / curl_down_s, m / ours_down_s, curl_down_s / ours_down_s,
                m / curl_up_s, m / ours_up_s, curl_up_s / ours_up_s, m / former_up_s, curl_up_s / former_up_s);
    std::fflush(stdout);
  }
}
BENCHMARK(BM_QueueDownloadAndWriteBackVsCurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvo
