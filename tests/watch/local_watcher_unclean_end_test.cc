// A batch of captures syncs its writes once a flush, so an unclean end (a power cut)
// can leave a version whose stored content never reached the disk. Over a real drive
// folder and real captures: the notice that names a batch's files is gone once the
// batch is done, and at a start that finds one, every version whose content was cut
// short goes and the watcher's catch-up records the file again; whole versions stay.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/unsynced_captures.h"
#include "core/data_paths.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"
#include "watch/loop_drive.h"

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
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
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
  }
}

}  // namespace
}  // namespace kelvo
