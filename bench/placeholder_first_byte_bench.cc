// The first byte of a cold placeholder through the mounted sync root: the real
// provider ("connect") on a private state folder, kelvon's queue (its tick thread) in
// this process, the file on Apache on loopback; beside curl's GET of the same file
// (the anchor): its first byte and its whole transfer. An open succeeds only once the
// whole content is stored, so ours is set beside both. Goal <= 1.5 x the anchor.
// The anchor writes the body nowhere (/dev/null), while ours has to put all of it in
// the content cache; so each pass also times curl's same GET into a file on the file
// system of the cache (deleted after), which is what storing the body costs curl.
// Every process of a pass (curl, Apache, kelvon's queue, the provider) runs on the
// processors the bench is pinned to, so both sides have the same ones.
// KELVO_FIRST_BYTE_BENCH_MIB sizes the file (default 64; 1 is worth a run too); more
// passes: --benchmark_repetitions.
// Run pinned (taskset -c 6-9), HOME private; needs /dev/fuse.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/atomic_file.h"
#include "cloud_files/queue_tick.h"
#include "core/app_state.h"
#include "drives/drive_registry.h"
#include "os/credentials/credential_store.h"
#include "os/folders/known_folders.h"
#include "os/volumes/mount_point_watch.h"
#include "seeded_bytes.h"
#include "support/apache_server.h"
#include "support/temp_folder.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using testing::ApacheServer;

pid_t spawn_provider(const fs::path& program, const char* word) {
  std::string p = program.string();
  std::string w = word;
  std::vector<char*> argv{p.data(), w.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, p.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the "connect" provider (SIGTERM, SIGKILL when it has not ended within 10 s),
// waits for its mount to go (unmounted lazily when it stays) and unregisters.
struct ProviderStop {
  fs::path provider;
  pid_t connect = -1;
  fs::path sync_root;
  ~ProviderStop() {
    if (connect > 0) {
      const int ended = static_cast<int>(::syscall(SYS_pidfd_open, connect, 0));
      ::kill(connect, SIGTERM);
      pollfd wait{ended, POLLIN, 0};
      if (ended >= 0 && ::poll(&wait, 1, 10000) != 1) ::kill(connect, SIGKILL);
      if (ended >= 0) ::close(ended);
      wait_exit(connect);
    }
    if (!wait_for_mount_point(sync_root, false, std::chrono::seconds(10))) {
      (void)::umount2(sync_root.c_str(), MNT_DETACH);
      (void)wait_for_mount_point(sync_root, false, std::chrono::seconds(10));
    }
    (void)wait_exit(spawn_provider(provider, "unregister"));
  }
};

// curl's GET of `url`: the seconds to its first byte and to its last.
// `into` is where the body goes.
bool curl_get(const std::string& auth, const std::string& url, double& first, double& total,
              const std::string& into = "/dev/null") {
  std::string out;
  std::vector<std::string> args{"curl", "-s", "-f", "-u", auth, "-o", into, "-w",
                                "%{time_starttransfer} %{time_total}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return false;
  }
  char buf[256];
  ssize_t got;
  while ((got = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  ::close(pipefd[0]);
  if (wait_exit(pid) != 0) return false;
  return std::sscanf(out.c_str(), "%lf %lf", &first, &total) == 2;
}

void BM_PlaceholderFirstByteVsCurl(benchmark::State& run) {
  uint64_t mib = 64;
  if (const char* given = std::getenv("KELVO_FIRST_BYTE_BENCH_MIB"); given != nullptr && *given != '\0')
    mib = std::strtoull(given, nullptr, 10);
  const uint64_t size = mib << 20;
  const fs::path provider = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "app" /
                            "kelvo-cloud-files";
  if (!fs::exists(provider)) return run.SkipWithError("kelvo-cloud-files not built");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return run.SkipWithError("/dev/fuse is not usable here");
  testing::TempFolder state_home, data;
  ::setenv("XDG_STATE_HOME", state_home.path().c_str(), 1);
  const fs::path cf = cloud_files_data_root();
  const fs::path sync_root = cf / "CloudFiles" / "SyncRoot";

  std::string error;
  auto server = ApacheServer::start(error);
  if (!server) return run.SkipWithError(error.c_str());
  server->make_remote_folder("bench");
  // One file per pass, so every open is of a placeholder never hydrated.
  constexpr int kPasses = 3;
  const std::string bytes = bench::seeded_bytes(static_cast<size_t>(size), 0x51ed);
  for (int i = 0; i < kPasses; ++i) server->put_remote_file("bench/big" + std::to_string(i) + ".bin", bytes);

  fs::create_directories(data.path() / "Logs");
  auto state = make_app_state(data.path());
  const std::string drive_id = "drive_webdav_1700000000001";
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
  std::string manifest;
  (void)webdav::items_store_modify(data.path(), drive_id, [&](webdav::ItemMap& map) -> IoResult<bool> {
    for (int i = 0; i < kPasses; ++i) {
      const std::string name = "big" + std::to_string(i) + ".bin";
      webdav::ItemRecord r;
      r.item_id = webdav::webdav_item_id("", name);
      r.parent_id = std::string(webdav::kRootContainerId);
      r.path = "/" + name;
      r.name = name;
      r.size = static_cast<int64_t>(size);
      map[r.item_id] = r;
      manifest += drive_id + "\t" + r.item_id + "\tBench\\" + name + "\t" + std::to_string(size) + "\t" + name +
                  "\t0\t\n";
    }
    return true;
  });
  if (wait_exit(spawn_provider(provider, "register")) != 0) return run.SkipWithError("register failed");
  if (!write_file_atomic_at(cf / "CloudFiles" / "seed-manifest.tsv", manifest).ok()) return run.SkipWithError("manifest");
  cloud_files::QueueEnv env{data.path(), cf, state->services->credentials, state};
  cloud_files::QueueTickThread tick(env, nullptr);
  const pid_t connect = spawn_provider(provider, "connect");
  // However the run ends from here, the provider is stopped and its mount gone before
  // the temporary folders are removed: their removal must never go through a live mount.
  ProviderStop stop{provider, connect, sync_root};
  if (connect < 0 || !wait_for_mount_point(sync_root, true, std::chrono::seconds(10))) {
    return run.SkipWithError("the sync root was not mounted");
  }
  const std::string auth = std::string(ApacheServer::kUser) + ":" + ApacheServer::kPassword;
  int pass = 0;

  for (auto _ : run) {
    const std::string name = "big" + std::to_string(pass++ % kPasses) + ".bin";
    double curl_first = 0, curl_total = 0;
    if (!curl_get(auth, server->dav_url() + "bench/" + name, curl_first, curl_total)) {
      return run.SkipWithError("curl failed");
    }
    double file_first = 0, file_total = 0;
    const fs::path curl_file = state_home.path() / "curl-body.bin";
    const bool into_file = curl_get(auth, server->dav_url() + "bench/" + name, file_first, file_total, curl_file);
    fs::remove(curl_file);
    if (!into_file) return run.SkipWithError("curl into a file failed");
    const fs::path placeholder = sync_root / "Bench" / name;
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(placeholder.c_str(), O_RDONLY);
    char first = 0;
    const bool read_one = fd >= 0 && ::read(fd, &first, 1) == 1;
    const double ours = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (fd >= 0) ::close(fd);
    if (!read_one || first != bytes[0]) return run.SkipWithError("the first byte was not read");
    run.SetIterationTime(ours);
    run.counters["curl_first_byte_ms"] = curl_first * 1000;
    run.counters["curl_total_ms"] = curl_total * 1000;
    run.counters["curl_into_file_ms"] = file_total * 1000;
    run.counters["ours_first_byte_ms"] = ours * 1000;
    std::printf("%llu MiB cold open, first byte: ours %.1f ms; curl GET first byte %.1f ms, whole %.1f ms "
                "(ours %.2fx the whole GET; goal 1.5x); curl's GET into a file %.1f ms (ours %.2fx)\n",
                static_cast<unsigned long long>(mib), ours * 1000, curl_first * 1000, curl_total * 1000,
                ours / curl_total, file_total * 1000, ours / file_total);
    std::fflush(stdout);
  }
}
BENCHMARK(BM_PlaceholderFirstByteVsCurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo
