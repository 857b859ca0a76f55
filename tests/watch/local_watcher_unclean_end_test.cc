// A batch of captures syncs its writes once a flush, so an unclean end (a power cut)
// can leave a version whose stored content never reached the disk. Over a real drive
// folder and real captures: the notice that names a batch's files is gone once the
// batch is done, and at a start that finds one, every version whose content was cut
// short goes and the watcher's catch-up records the file again; whole versions stay.
// When the check's own writes fail (the index, or the save that takes the versions
// out), the index still lists what the document holds and the notice stays for the
// next start. And a real watcher process killed (SIGKILL) in the middle of a burst,
// while its flushes write behind its captures: the next start records every file the
// process had not, and none twice.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "capture/unsynced_captures.h"
#include "core/data_paths.h"
#include "history/hooks/archive_hooks.h"
#include "history/index/history_index_file.h"
#include "history/index/recent_item_upkeep.h"
#include "history/records/history_index.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"
#include "support/folder_change_wait.h"
#include "support/temp_folder.h"
#include "watch/local_watcher_thread.h"
#include "watch/loop_drive.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::LoopDrive;

fs::path notice_path(const LoopDrive& drive) { return drive.root() / capture::kUnsyncedCapturesRel; }

// The newest version of `file`.
history::LocalHistoryVersion newest(const LoopDrive& drive, const std::string& file) {
  history::LocalHistoryVersion out;
  for (const auto& v : drive.versions(file))
    if (v.timestamp_ms >= out.timestamp_ms) out = v;
  return out;
}

// What reading `version` of `file` gives (checked against its hash; empty when it fails).
std::string read_version(const LoopDrive& drive, const std::string& file, const history::LocalHistoryVersion& v) {
  auto doc = history::local_history_load(drive.root(), drive.drive_id, file);
  if (!doc.ok()) return {};
  auto ref = history::resolve_version_snapshot(drive.root(), *doc, drive.drive_id, file, v.id);
  if (!ref.ok()) return {};
  return history::version_read_content(*drive.state, *ref, std::nullopt, v.size_bytes,
                                       history::load_history_storage_pools_config(drive.root()));
}

struct Cut {
  const char* name;
  void (*apply)(const fs::path& stored);
  bool version_lost;
};

TEST(LocalWatcherUncleanEnd, AVersionWhoseContentWasCutShortGoesAndTheStartRecordsTheFileAgain) {
  const Cut cuts[] = {
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, true},
      {"half written", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, true},
      {"never written", [](const fs::path& p) { fs::remove(p); }, true},
      {"a block of other bytes",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(3);
         f.write("\0\0\0\0", 4);
       },
       true},
      {"whole", [](const fs::path&) {}, false},
  };
  // Whether the cut-short flush wrote the index (it writes it last, after the syncs):
  // not yet, or it did though a sync failed.
  std::vector<std::pair<const Cut*, bool>> cases;
  for (const Cut& cut : cuts)
    for (const bool listed : {false, true}) cases.emplace_back(&cut, listed);
  for (const auto& [cut_of, listed] : cases) {
    const Cut& cut = *cut_of;
    SCOPED_TRACE(std::string(cut.name) + (listed ? ", listed in the index" : ", not yet in the index"));
    LoopDrive drive(testing::loop_wall_start_ms());
    const std::string first(800, 'p');
    const std::string second = "second save " + std::string(1200, 'q');
    drive.write("poster.psd", first);
    drive.cycle();
    drive.write("poster.psd", second);
    drive.cycle();
    ASSERT_EQ(drive.sizes("poster.psd"), (std::vector<uint64_t>{first.size(), second.size()})) << drive.log();
    // A batch that ended as it should leaves no notice.
    EXPECT_FALSE(fs::exists(notice_path(drive)));

    // The program ends before the batch's sync: the notice is still there and the last
    // version's content is what the cut left.
    const history::LocalHistoryVersion cut_short = newest(drive, "poster.psd");
    auto stored = resolve_data_path(drive.root(), cut_short.snapshot_rel);
    ASSERT_TRUE(stored.ok());
    cut.apply(*stored);
    if (!listed) {
      auto index = history::history_index_load(drive.root());
      ASSERT_TRUE(index.ok());
      ASSERT_EQ(history::recent_items_take_version(*index, drive.drive_id, "poster.psd", cut_short.id).size(), 1u);
      ASSERT_TRUE(history::history_index_json_write(drive.root(), *index).ok());
    }
    capture::UnsyncedCaptures notice;
    notice.since_ms = cut_short.timestamp_ms;
    notice.files.push_back({drive.drive_id, "poster.psd"});
    ASSERT_TRUE(capture::unsynced_captures_announce(*drive.state, notice).ok());

    drive.clock->advance(std::chrono::seconds(30));
    drive.watcher = std::make_unique<watch::LocalWatcher>(drive.state);
    drive.watcher->run_cycle();

    EXPECT_FALSE(fs::exists(notice_path(drive)));
    const auto versions = drive.versions("poster.psd");
    ASSERT_EQ(versions.size(), 2u) << drive.log();
    const history::LocalHistoryVersion now_newest = newest(drive, "poster.psd");
    // Cut short: recorded again from the working file, under a new id; whole: kept.
    EXPECT_EQ(now_newest.id != cut_short.id, cut.version_lost);
    EXPECT_EQ(read_version(drive, "poster.psd", now_newest), second);
    for (const auto& v : versions) {
      if (v.id != now_newest.id) {
        EXPECT_EQ(read_version(drive, "poster.psd", v), first);
      }
    }
    // The index lists the versions the document holds, and the newest first among the
    // file's items (the recent files and the duplicate check read it), and never one
    // taken out.
    auto index = history::history_index_load(drive.root());
    ASSERT_TRUE(index.ok());
    std::vector<std::string> indexed;
    for (const auto& item : index->recent)
      if (item.file_name == "poster.psd") indexed.push_back(item.id);
    std::vector<std::string> held;
    for (const auto& v : versions) held.push_back(v.id);
    ASSERT_FALSE(indexed.empty());
    EXPECT_EQ(indexed.front(), now_newest.id);
    std::sort(indexed.begin(), indexed.end());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(indexed, held);
  }
}

// The ids of the index's recent items, in their order.
std::vector<std::string> listed_ids(const LoopDrive& drive) {
  std::vector<std::string> ids;
  auto index = history::history_index_load(drive.root());
  if (index.ok())
    for (const auto& item : index->recent) ids.push_back(item.id);
  return ids;
}

// The ids of the versions `file`'s document holds, sorted.
std::vector<std::string> held_ids(const LoopDrive& drive, const std::string& file) {
  std::vector<std::string> ids;
  for (const auto& v : drive.versions(file)) ids.push_back(v.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids of `file`'s recent items, sorted.
std::vector<std::string> listed_ids_of(const LoopDrive& drive, const std::string& file) {
  std::vector<std::string> ids;
  auto index = history::history_index_load(drive.root());
  if (index.ok())
    for (const auto& item : index->recent)
      if (item.file_name == file) ids.push_back(item.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Cuts the stored content of `version` short, as a power cut before the batch's sync.
void cut_short(const LoopDrive& drive, const history::LocalHistoryVersion& version) {
  auto stored = resolve_data_path(drive.root(), version.snapshot_rel);
  ASSERT_TRUE(stored.ok());
  fs::resize_file(*stored, 0);
}

// The notice a batch cut short leaves, naming `files`, from `since_ms` on.
void leave_notice(const LoopDrive& drive, uint64_t since_ms, const std::vector<std::string>& files) {
  capture::UnsyncedCaptures notice;
  notice.since_ms = since_ms;
  for (const std::string& file : files) notice.files.push_back({drive.drive_id, file});
  ASSERT_TRUE(capture::unsynced_captures_announce(*drive.state, notice).ok());
}

// The archive of the start's check, with the disk failing on purpose: `during_save`
// from the note of a history document's write to that write's failure (its bytes, or
// the sync of its folder once it is in place); `until_told` from the start of the
// check until the archive is next told of a history (a note of a write, or a sync).
class FailingDiskArchive final : public history::TimelineArchiveHooks {
 public:
  std::optional<AtomicWriteFault> during_save;
  bool until_told = false;
  size_t failed_saves = 0;

  void arm() {
    if (until_told) set_atomic_write_fault_for_testing(AtomicWriteFault::write_error);
  }
  void before_history_write(const AppState&, std::string_view, std::string_view) override {
    told();
    if (during_save) set_atomic_write_fault_for_testing(*during_save);
  }
  void history_write_failed(const AppState&, std::string_view, std::string_view) override {
    ++failed_saves;
    set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  }
  void sync_after_history_write(const AppState&, const history::LocalHistory&) override { told(); }
  IoStatus upsert_version(const AppState&, std::string_view, std::string_view,
                          const history::LocalHistoryVersion&) override {
    return {};
  }

 private:
  void told() {
    if (!until_told) return;
    until_told = false;
    set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  }
};

// Puts the disk right again however the test ends.
struct DiskPutRight {
  ~DiskPutRight() { set_atomic_write_fault_for_testing(AtomicWriteFault::none); }
};

// The next start over the same data root: the check runs again, then the catch-up.
void start_again(LoopDrive& drive) {
  drive.clock->advance(std::chrono::seconds(30));
  drive.watcher = std::make_unique<watch::LocalWatcher>(drive.state);
  drive.watcher->run_cycle();
}

// Two versions of a file cut short, another file's save between them in the index,
// and the save of the document without them fails: before its bytes are in place (the
// document as it was), or once they are (the sync of its folder fails). The index then
// lists what the document holds: the items go back, each in its own place, when the
// versions stay; they stay out when the document was written without them. The notice
// stays, and the next start finishes the file.
TEST(LocalWatcherUncleanEnd, AFailedSaveOfTheCheckLeavesTheIndexListingWhatTheDocumentHolds) {
  struct FailedSave {
    const char* name;
    AtomicWriteFault fault;
    bool document_written;
  };
  const FailedSave saves[] = {
      {"the document's bytes not written", AtomicWriteFault::sync_error, false},
      {"the document in place, its folder's sync failed", AtomicWriteFault::folder_sync_error, true},
  };
  for (const FailedSave& save : saves) {
    SCOPED_TRACE(save.name);
    DiskPutRight put_right;
    LoopDrive drive(testing::loop_wall_start_ms());
    const std::string last_bytes = "third save " + std::string(1500, 'r');
    drive.write("poster.psd", std::string(800, 'p'));
    drive.cycle();
    drive.write("poster.psd", "second save " + std::string(1200, 'q'));
    drive.cycle();
    drive.write("cover.psd", std::string(900, 'c'));
    drive.cycle();
    drive.write("poster.psd", last_bytes);
    drive.cycle();
    auto versions = drive.versions("poster.psd");
    ASSERT_EQ(versions.size(), 3u) << drive.log();
    std::sort(versions.begin(), versions.end(),
              [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
    const std::string kept = versions[0].id;
    const std::string second = versions[1].id;
    const std::string third = versions[2].id;
    const std::vector<std::string> listed_before = listed_ids(drive);
    // The cover's item lies between the two versions cut short.
    const auto place = [&](const std::string& id) {
      return std::find(listed_before.begin(), listed_before.end(), id) - listed_before.begin();
    };
    ASSERT_LT(place(third), place(drive.versions("cover.psd").front().id));
    ASSERT_LT(place(drive.versions("cover.psd").front().id), place(second));

    ASSERT_NO_FATAL_FAILURE(cut_short(drive, versions[1]));
    ASSERT_NO_FATAL_FAILURE(cut_short(drive, versions[2]));
    ASSERT_NO_FATAL_FAILURE(leave_notice(drive, versions[1].timestamp_ms, {"poster.psd"}));
    auto archive = std::make_shared<FailingDiskArchive>();
    archive->during_save = save.fault;
    drive.state->services->provide<history::TimelineArchiveHooks>(archive);

    (void)capture::recover_unsynced_captures(*drive.state);

    EXPECT_EQ(archive->failed_saves, 1u);
    std::vector<std::string> expected_listed = listed_before;
    std::vector<std::string> expected_held = {kept, second, third};
    if (save.document_written) {
      std::erase_if(expected_listed, [&](const std::string& id) { return id == second || id == third; });
      expected_held = {kept};
    }
    std::sort(expected_held.begin(), expected_held.end());
    EXPECT_EQ(held_ids(drive, "poster.psd"), expected_held);
    EXPECT_EQ(listed_ids(drive), expected_listed);
    EXPECT_TRUE(fs::exists(notice_path(drive))) << "the file was not finished";

    archive->during_save.reset();
    start_again(drive);
    EXPECT_FALSE(fs::exists(notice_path(drive)));
    ASSERT_EQ(drive.versions("poster.psd").size(), 2u) << drive.log();
    EXPECT_EQ(read_version(drive, "poster.psd", newest(drive, "poster.psd")), last_bytes);
    EXPECT_EQ(listed_ids_of(drive, "poster.psd"), held_ids(drive, "poster.psd"));
  }
}

// The index cannot be written when the check would take a lost version's item out:
// the version stays in its document (a document never lacks a version the index
// lists) and the file is not finished: the notice stays, though the check's last step
// (the other file's items for the index) works again; the next start finishes it.
TEST(LocalWatcherUncleanEnd, AnIndexThatCannotBeWrittenKeepsTheLostVersionAndTheNoticeForTheNextStart) {
  DiskPutRight put_right;
  LoopDrive drive(testing::loop_wall_start_ms());
  const std::string second = "second save " + std::string(1200, 'q');
  drive.write("poster.psd", std::string(800, 'p'));
  drive.cycle();
  drive.write("poster.psd", second);
  drive.write("cover.psd", std::string(900, 'c'));
  drive.cycle();
  ASSERT_EQ(drive.versions("poster.psd").size(), 2u) << drive.log();
  ASSERT_EQ(drive.versions("cover.psd").size(), 1u) << drive.log();
  const history::LocalHistoryVersion lost = newest(drive, "poster.psd");
  ASSERT_NO_FATAL_FAILURE(cut_short(drive, lost));
  ASSERT_NO_FATAL_FAILURE(leave_notice(drive, lost.timestamp_ms, {"poster.psd", "cover.psd"}));
  const std::vector<std::string> held_before = held_ids(drive, "poster.psd");
  const std::vector<std::string> listed_before = listed_ids(drive);

  // The disk fails from the check's start until the archive hears of the whole cover.
  auto archive = std::make_shared<FailingDiskArchive>();
  archive->until_told = true;
  drive.state->services->provide<history::TimelineArchiveHooks>(archive);
  archive->arm();
  EXPECT_EQ(capture::recover_unsynced_captures(*drive.state), 0u);

  EXPECT_FALSE(archive->until_told) << "the cover was not checked";
  EXPECT_EQ(held_ids(drive, "poster.psd"), held_before);
  EXPECT_EQ(listed_ids(drive), listed_before);
  EXPECT_TRUE(fs::exists(notice_path(drive))) << "the file was not finished";

  start_again(drive);
  EXPECT_FALSE(fs::exists(notice_path(drive)));
  ASSERT_EQ(drive.versions("poster.psd").size(), 2u) << drive.log();
  EXPECT_NE(newest(drive, "poster.psd").id, lost.id);
  EXPECT_EQ(read_version(drive, "poster.psd", newest(drive, "poster.psd")), second);
  EXPECT_EQ(listed_ids_of(drive, "poster.psd"), held_ids(drive, "poster.psd"));
}

constexpr char kKilledBurstRootEnv[] = "KELVO_KILLED_BURST_ROOT";

std::string killed_burst_name(int n) {
  return "burst/f" + std::to_string(n % 20) + "/file-" + std::to_string(n) + ".txt";
}
std::string killed_burst_bytes(int n) { return "a new file of the burst, number " + std::to_string(n) + "\n"; }

// The watcher process of the test below (run only by it): turns as the program does,
// over the data root it is given, until it is killed.
TEST(LocalWatcherUncleanEnd, DISABLED_TheWatcherOfAKilledProcess) {
  const char* root = std::getenv(kKilledBurstRootEnv);
  ASSERT_NE(root, nullptr);
  watch::LocalWatcherThread watcher(make_app_state(root));
  for (;;) ::pause();  // until the kill
}

TEST(LocalWatcherUncleanEnd, AWatcherKilledInTheMiddleOfABurstLosesNoFileAndRecordsNoneTwice) {
  constexpr int kBurst = 3000;
  LoopDrive drive(testing::loop_wall_start_ms());
  for (int n = 0; n < kBurst; ++n) drive.write(killed_burst_name(n), killed_burst_bytes(n));

  // The process, with its own home, over the same data root and drive.
  testing::TempFolder home;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) env.push_back(entry);
  }
  env.push_back("HOME=" + home.path().string());
  for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    fs::create_directories(home.path() / xdg);
    env.push_back(std::string(xdg) + "=" + (home.path() / xdg).string());
  }
  env.push_back(std::string(kKilledBurstRootEnv) + "=" + drive.root().string());
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=LocalWatcherUncleanEnd.DISABLED_TheWatcherOfAKilledProcess"};
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = (home.path() / "watcher-output.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  // Killed once a flush has written the index and while the burst is still being
  // recorded (its next batches captured, their flush behind them).
  size_t listed = 0;
  const fs::path index_folder = (drive.root() / history::kHistoryIndexRel).parent_path();
  (void)testing::wait_for_folder_change(
      index_folder,
      [&] {
        auto index = history::history_index_load(drive.root());
        if (index.ok()) listed = index->recent.size();
        return listed >= 256;
      },
      std::chrono::seconds(120));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the watcher process ended on its own: " << testing::slurp(output);
  ASSERT_GE(listed, 256u) << "no flush of the burst before the time ran out";
  ASSERT_LT(listed, static_cast<size_t>(kBurst) + 1) << "killed after the burst, not in its middle";

  // The next start: the files the process had not recorded are caught up.
  drive.watcher = std::make_unique<watch::LocalWatcher>(drive.state);
  for (int cycle = 0; cycle < 40; ++cycle) {
    drive.cycle();
    if (drive.watcher->has_backlog()) continue;
    bool all = true;
    for (int n = 0; n < kBurst && all; n += 97) all = !drive.versions(killed_burst_name(n)).empty();
    if (all) break;
  }
  EXPECT_FALSE(fs::exists(notice_path(drive)));
  std::vector<std::string> wrong;
  for (int n = 0; n < kBurst; ++n) {
    const std::string file = killed_burst_name(n);
    const auto versions = drive.versions(file);
    if (versions.size() != 1 || read_version(drive, file, versions.front()) != killed_burst_bytes(n))
      wrong.push_back(file + " (" + std::to_string(versions.size()) + " versions)");
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " files, the first " << wrong.front() << "\n" << drive.log();
  // The index lists the burst again, each file once.
  auto index = history::history_index_load(drive.root());
  ASSERT_TRUE(index.ok());
  std::set<std::string> indexed;
  size_t items = 0;
  for (const auto& item : index->recent)
    if (item.file_name.rfind("burst/", 0) == 0) {
      indexed.insert(item.file_name);
      ++items;
    }
  EXPECT_EQ(items, indexed.size());
}

}  // namespace
}  // namespace kelvo
