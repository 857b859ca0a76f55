/*
 * Exercises the provider from end to end on a real mount, once as a pass-or-fail cycle and once as
 * a timed listing. Both runs wipe and register their root, open a store, seed it, mount it with a
 * MountThread and then use plain file calls on the sync root, which that mount answers from within
 * this process. The store is declared before the mount that refers to it, so it is destroyed after
 * it. Once mounted, both are out of scope before the root is unregistered.
 */
#include "cloud_files_provider/self_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/unique_fd.h"
#include "cloud_files_provider/connect.h"
#include "cloud_files_provider/mount_table.h"
#include "cloud_files_provider/provider_log.h"
#include "cloud_files_provider/registration.h"
#include "cloud_files_provider/sample_placeholder.h"
#include "cloud_files_provider/seeding.h"

namespace kelvo::cloud_files_provider {

namespace {

namespace fs = std::filesystem;

// How long the self-test's second process may take (a bound on a fault only).
constexpr int kClientLimitMs = 60000;

// Its length is also written into the manifest and the cache record, so the size check and the
// byte check both follow from this one text.
constexpr std::string_view kProbeText = "Kelvo placeholder drive\r\nhydrated from the content cache, no network\r\n";

// A fresh root: a stale mount detached, the last run's store, queue and cache gone.
bool reset_root(const ProviderFolders& folders) {
  (void)unregister_sync_root(folders);
  // When the old mount cannot be detached, preparation stops before the store, queues and cache
  // are deleted.
  if (!clear_stale_mount(folders)) return false;
  // Removal errors are not looked at, since on a first run there is nothing to remove.
  std::error_code ec;
  fs::remove_all(folders.store, ec);
  fs::remove_all(folders.data_root / "Queue", ec);
  fs::remove_all(folders.provider_queue, ec);
  fs::remove_all(folders.cache, ec);
  fs::remove(folders.manifest, ec);
  return make_provider_folders(folders) && register_sync_root(folders);
}

// Returns false so that a check can log its failure and leave in one statement.
bool fail(std::string_view tag, const std::string& what) {
  provider_log("ERROR", std::string(tag) + " " + what);
  return false;
}

// Names starting with a dot are not counted, which covers "." and "..". A folder that cannot be
// opened counts as 0; the callers compare with 1 or 10000, so that shows as a failure too.
size_t count_entries(const fs::path& dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The program's own second process changes the sample through the mount.
bool run_write_back_client() {
  std::string self(4096, '\0');
  // readlink writes no terminating zero and returns the length, so the string is cut to `n` below
  // before it serves as the program's path.
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return fail("WRITEBACK", "own path not read");
  self.resize(static_cast<size_t>(n));
  std::string word = "writeback-client";
  std::string option(kSelfTestRootOption);
  char* argv[] = {self.data(), word.data(), option.data(), nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
    return fail("WRITEBACK", "writeback-client not started");
  }
  // Its open and close are served by this process's mount; the limit bounds a fault.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (pidfd.valid()) {
    pollfd p{pidfd.get(), POLLIN, 0};
    // A timeout (0) and a failed poll (-1) both end the child. It has not been waited for yet, so
    // its process id cannot have passed to another process.
    if (::poll(&p, 1, kClientLimitMs) != 1) ::kill(child, SIGKILL);
  }
  // The wait also follows a kill, so no zombie is left behind; a child ended by a signal has no
  // exit code and is reported as 1.
  int status = 0;
  ::waitpid(child, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  provider_log("WRITEBACK", "writeback-client exit=" + std::to_string(code));
  return code == 0;
}

// The order matters: dehydrate_sample refuses content that differs from staging, so the
// dehydration has to come before the second process appends its text. The sample is hydrated twice
// to show that it can be filled again after its content was let go.
bool sample_steps(PlaceholderStore& store) {
  const ProviderFolders& folders = store.folders();
  const fs::path sample = folders.sync_root / kSampleName;
  if (!hydrate_sample(folders)) return fail("HYDRATE", "sample not hydrated");
  auto bytes = read_file_capped_at(sample);
  if (!bytes.ok() || *bytes != kSampleText) return fail("HYDRATE", "sample bytes differ from staging");
  if (!dehydrate_sample(store)) return fail("DEHYDRATE", "sample not dehydrated");
  auto row = store.find(kSampleName);
  // dehydrate_sample also returns true for a row that held no content, so the row itself is
  // checked.
  if (!row || row->hydrated) return fail("DEHYDRATE", "sample still holds its content");
  if (!hydrate_sample(folders)) return fail("HYDRATE", "sample not hydrated again");
  if (!run_write_back_client()) return fail("WRITEBACK", "writeback-client failed");
  // The close that ended the client's write returned after the copies were made.
  auto staged = read_file_capped_at(folders.provider_queue / "Staging" / kSampleName);
  if (!staged.ok()) return fail("WRITEBACK", "queue file missing");
  // The copy holds the whole changed file, the 93 sample bytes and then the 12 appended ones, so
  // the text is searched for and not compared for equality.
  if (staged->find(kWriteBackClientText) == std::string::npos) return fail("WRITEBACK", "queue bytes mismatch");
  provider_log("WRITEBACK", "WRITEBACK_OK queue has local bytes");
  const fs::path product = folders.copies / kSampleName;
  auto copied = read_file_capped_at(product);
  std::error_code ec;
  // Removed before the copy is judged, so a failed check leaves no sample behind among the copies.
  fs::remove(product, ec);
  if (!copied.ok()) return fail("WRITEBACK", "product queue file missing");
  if (copied->find(kWriteBackClientText) == std::string::npos) {
    return fail("WRITEBACK", "product queue bytes mismatch");
  }
  provider_log("WRITEBACK", "WRITEBACK_PRODUCT_OK");
  return true;
}

bool self_test_steps(const ProviderFolders& folders) {
  // One item of a drive, its content already in the cache.
  const std::string manifest = "SelfTest\tprobe\tDrive\\hello.txt\t" + std::to_string(kProbeText.size()) +
                               "\thello.txt\t0\t\"e1\"\n";
  if (!write_file_atomic_at(folders.manifest, manifest).ok()) return fail("SELFTEST", "manifest not written");
  // The path is made of the manifest line's two ids and its name, and the record beside it is
  // named "." + name + ".meta" and carries the same quoted ETag as that line.
  const fs::path cached = folders.cache / "SelfTest" / "probe" / "hello.txt";
  if (!write_file_atomic_at(cached, kProbeText).ok() ||
      !write_file_atomic_at(cached.parent_path() / ".hello.txt.meta",
                            "{\"etag\":\"\\\"e1\\\"\",\"size\":" + std::to_string(kProbeText.size()) + "}")
           .ok()) {
    return fail("SELFTEST", "cache probe not written");
  }
  auto store = PlaceholderStore::open(folders);
  if (!store.ok()) return fail("SELFTEST", "store not opened");
  auto seeded = seed_from_manifest(**store);
  // The manifest has a single line, so exactly one row is expected. The sample placeholder is made
  // afterwards and does not enter this count.
  if (!seeded.ok() || seeded->seeded != 1) return fail("SELFTEST", "seed failed");
  if (!create_sample_placeholder(**store).ok()) return fail("SELFTEST", "sample placeholder not made");
  MountThread mount(**store, FsOptions{});
  if (!mount.ok()) return fail("SELFTEST", "mount failed");
  if (!sample_steps(**store)) return false;
  const fs::path file = folders.sync_root / "Drive" / "hello.txt";
  if (count_entries(folders.sync_root / "Drive") != 1) return fail("SELFTEST", "listing");
  std::error_code ec;
  // Checked before this function first opens the file, so the size has to be right without a read
  // having gone before.
  if (fs::file_size(file, ec) != kProbeText.size()) return fail("SELFTEST", "placeholder size");
  auto bytes = read_file_capped_at(file);
  if (!bytes.ok() || *bytes != kProbeText) return fail("HYDRATE", "bytes differ from the cache");
  provider_log("HYDRATE", "self-test hydrate OK");
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail("WRITEBACK", "open for writing failed");
  // 12 is the length of "queued-local"; a short write counts as a failure. Both results are taken
  // before either is judged, so the descriptor is closed even when the write failed.
  const bool wrote = ::write(fd, "queued-local", 12) == 12;
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed) return fail("WRITEBACK", "write failed");
  // The save's own copy: <copies>/SelfTest/probe/<its record's number>/hello.txt.
  fs::path saved;
  // The record's number is not known here, so the folder is listed for it. If the folder is
  // missing, the loop does not run, `saved` stays empty and the read below fails as "copy
  // missing".
  for (const auto& entry : fs::directory_iterator(folders.copies / "SelfTest" / "probe", ec)) {
    saved = entry.path() / "hello.txt";
  }
  auto copy = read_file_capped_at(saved);
  if (!copy.ok() || copy->find("queued-local") == std::string::npos) return fail("WRITEBACK", "copy missing");
  if (count_entries(folders.inbox) != 1) return fail("WRITEBACK", "record missing");
  provider_log("WRITEBACK", "WRITEBACK_OK queue has local bytes");
  // A save must reach only its own copy: the engine's cached file still has to hold the original
  // bytes.
  auto cache_after = read_file_capped_at(cached);
  if (!cache_after.ok() || *cache_after != kProbeText) return fail("WRITEBACK", "the cache was changed");
  return true;
}

}  // namespace

int run_self_test(const ProviderFolders& folders) {
  if (!reset_root(folders)) {
    provider_log("ERROR", "SELFTEST root not prepared");
    return 1;
  }
  const bool steps = self_test_steps(folders);
  // Runs even when a step failed, so the root does not stay registered; the result is 0 only if
  // both succeeded.
  const bool unregistered = unregister_sync_root(folders);
  if (steps && unregistered) {
    provider_log("SELFTEST", "placeholder -> hydrate -> dehydrate -> write-back -> engine cache -> unregister OK (no network)");
    return 0;
  }
  return 1;
}

// Builds the manifest text before the clock starts, so create_ms covers parsing, seeding and
// commit, but neither opening the store nor making up the lines.
int run_bench(const ProviderFolders& folders) {
  if (!reset_root(folders)) {
    provider_log("ERROR", "BENCH root not prepared");
    return 1;
  }
  int seen = 0;
  double create_ms = 0;
  double enum_ms = 0;
  {
    auto store = PlaceholderStore::open(folders);
    if (!store.ok()) return 1;
    std::string manifest;
    for (int i = 0; i < 10000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "bench-%05d.txt", i);
      manifest += "Bench\tb" + std::to_string(i) + "\tBench\\" + name + "\t0\t" + name + "\t0\t\n";
    }
    const auto t0 = std::chrono::steady_clock::now();
    const SeedReport report = seed_from_manifest_text(**store, manifest);
    const auto t1 = std::chrono::steady_clock::now();
    create_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // A shortfall is only logged here; the exit code depends on what the listing sees.
    if (report.seeded != 10000) provider_log("ERROR", "bench create seeded " + std::to_string(report.seeded));
    MountThread mount(**store, FsOptions{});
    if (!mount.ok()) {
      provider_log("ERROR", "BENCH mount failed");
      (void)unregister_sync_root(folders);
      return 1;
    }
    // Taken once the mount is up, so enum_ms holds only the one pass over the folder.
    const auto t2 = std::chrono::steady_clock::now();
    seen = static_cast<int>(count_entries(folders.sync_root / "Bench"));
    enum_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count();
  }
  char line[160];
  std::snprintf(line, sizeof line, "10k placeholders create_ms=%.1f enum_ms=%.1f seen=%d (metadata only, no hydrate)",
                create_ms, enum_ms, seen);
  provider_log("BENCH", line);
  std::printf("BENCH seen=%d create_ms=%.1f enum_ms=%.1f\n", seen, create_ms, enum_ms);
  (void)unregister_sync_root(folders);
  return seen == 10000 ? 0 : 1;
}

}  // namespace kelvo::cloud_files_provider
