// The placeholder drive's queue: a drain pass over 20 000 waiting entries (none due)
// beside reading and parsing that pending list once, and merging 1 000 inbox files
// into a list of 19 000 beside reading those files alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "cloud_files/inbox_merge.h"
#include "cloud_files/queue_drain.h"
#include "cloud_files/queue_files.h"
#include "drives/drive_records.h"

namespace {

namespace cf = kelvo::cloud_files;

constexpr const char* kDrive = "drive_webdav_1";

// A data root and a Cloud Files root under the system's temporary folder, removed at
// the end.
struct BenchRoots {
  BenchRoots() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-queue-bench-XXXXXX").string();
    base = ::mkdtemp(pattern.data());
    root = base / "data";
    cf_root = base / "cf";
    std::filesystem::create_directories(root / "Logs");
    std::filesystem::create_directories(cf::queue_inbox_dir(cf_root));
    kelvo::DrivesFile drives;
    kelvo::Drive d;
    d.id = kDrive;
    d.name = "Design";
    d.type = "webdav";
    d.status = "online";
    drives.drives = {d};
    (void)kelvo::drives_json_write(root, kelvo::kDrivesFileRel, drives);
  }
  ~BenchRoots() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  std::filesystem::path base, root, cf_root;
};

// `n` downloads of the drive, each waiting for a retry far ahead.
std::vector<cf::QueueEntry> waiting_entries(int n) {
  std::vector<cf::QueueEntry> list;
  list.reserve(n);
  for (int i = 0; i < n; ++i) {
    cf::QueueEntry e;
    e.type = "download";
    e.domain_id = kDrive;
    e.item_id = "item_" + std::to_string(1000000000000000 + i);
    e.urgent = (i % 3) == 0;
    e.attempts = 2;
    e.next_attempt_at = 4.0e9;
    e.last_error = "connection_failed";
    list.push_back(std::move(e));
  }
  return list;
}

// Runs `f` with standard error sent to /dev/null (the first pass traces every waiting
// entry once).
template <class F>
void quietly(F&& f) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
}

void BM_QueuePassNothingDue(benchmark::State& state) {
  BenchRoots roots;
  (void)cf::pending_queue_json_write(roots.root, waiting_entries(20000));
  cf::QueueEnv env{roots.root, roots.cf_root, nullptr};
  cf::DrainRequest request;
  request.types = std::vector<std::string>{"download"};
  request.limit = 4;
  quietly([&] { (void)cf::queue_drain(env, request); });
  for (auto _ : state) {
    auto done = cf::queue_drain(env, request);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_QueuePassNothingDue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: the same file read whole and parsed into entries, once.
void BM_PendingListReadAndParseOnce(benchmark::State& state) {
  BenchRoots roots;
  (void)cf::pending_queue_json_write(roots.root, waiting_entries(20000));
  for (auto _ : state) {
    auto bytes = kelvo::read_file_capped_at(cf::pending_list_path(roots.root), cf::kPendingListMaxBytes);
    auto parsed = cf::queue_list_parse(*bytes);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_PendingListReadAndParseOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void put_inbox(const BenchRoots& roots) {
  const auto inbox = cf::queue_inbox_dir(roots.cf_root);
  for (int i = 0; i < 1000; ++i) {
    const std::string text = std::string(R"({"type":"modify","domainId":")") + kDrive + R"(","itemId":"item_)" +
                             std::to_string(2000000000000000 + i) +
                             R"(","contentsPath":"/x/y.psd","targetPath":"Projects/y.psd","isDir":false,)"
                             R"("timestamp":0,"attempts":0,"urgent":true})" "\n";
    (void)kelvo::write_file_atomic_at(inbox / ("mod-" + std::to_string(100000 + i) + ".json"), text,
                                      kelvo::Durability::by_group_sync);
  }
}

void BM_MergeThousandInboxFiles(benchmark::State& state) {
  BenchRoots roots;
  const auto base = waiting_entries(19000);
  for (auto _ : state) {
    state.PauseTiming();
    (void)cf::pending_queue_json_write(roots.root, base);
    put_inbox(roots);
    state.ResumeTiming();
    auto merged = cf::queue_merge_inbox(roots.root, roots.cf_root);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeThousandInboxFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: listing the inbox and reading its 1 000 files, nothing else.
void BM_ReadThousandInboxFilesAlone(benchmark::State& state) {
  BenchRoots roots;
  put_inbox(roots);
  const auto inbox = cf::queue_inbox_dir(roots.cf_root);
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& f : std::filesystem::directory_iterator(inbox)) {
      auto text = kelvo::read_file_capped_at(f.path(), cf::kInboxFileMaxBytes);
      if (text.ok()) bytes += text->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadThousandInboxFilesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// What every merge costs besides its inbox files: the list of 20 000 read, parsed,
// written again and synced.
void BM_PendingListReadAndRewrite(benchmark::State& state) {
  BenchRoots roots;
  (void)cf::pending_queue_json_write(roots.root, waiting_entries(20000));
  for (auto _ : state) {
    auto list = cf::queue_read_pending(cf::pending_list_path(roots.root));
    (void)cf::pending_queue_json_write(roots.root, *list);
  }
}
BENCHMARK(BM_PendingListReadAndRewrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
