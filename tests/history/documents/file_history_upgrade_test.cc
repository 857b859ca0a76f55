// A read handle made a write handle: the document read is kept when no one saved the
// file since, and read again under the stripe when the file on disk is not the one read.
#include "history/documents/file_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/record_kit/record_io.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// These tests open a read handle, change the file on disk or leave it alone, then upgrade the
// handle and check what it holds. The upgrade's result says whether the document in memory was
// kept, and the per-thread parse count confirms whether it was read again. A final commit and a
// fresh load show that the upgraded handle can write.
class FileHistoryUpgrade : public testing::StoredVersionsTest {
 protected:
  fs::path stored_path() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }
  FileKey key() const { return FileKey::of(file_); }
  void write(const std::vector<std::string>& ids) const {
    std::vector<LocalHistoryVersion> versions;
    uint64_t ts = 1000;
    // The increment happens before use, so v1 gets 2000 and v2 gets 3000, the same values the
    // second writer's document repeats below.
    for (const auto& id : ids) versions.push_back(bare_version(id, ts += 1000));
    testing::put(stored_path(), kit::to_json_pretty(doc_of(versions)));
  }
  static std::vector<std::string> ids_of(const LocalHistory& doc) {
    std::vector<std::string> ids;
    for (const auto& v : doc.versions) ids.push_back(v.id);
    return ids;
  }
};

struct UpgradeCase {
  const char* what;
  // Done between the read and the upgrade.
  std::function<void()> meanwhile;
  bool kept;
  // Leaves out the unsaved "mine" edit, which the test adds to the expected ids only when the
  // document is kept.
  std::vector<std::string> ids_after;  // in the handle's document after the upgrade
};

TEST_F(FileHistoryUpgrade, KeepsWhatItReadOnlyWhileTheFileIsTheSame) {
  // The touched file has the same contents as before, yet it counts as changed: a new modification
  // time alone is enough to force another read.
  const std::vector<UpgradeCase> cases = {
      {"nothing happens", [] {}, true, {"v1", "v2"}},
      {"another writer saves (the file is replaced)",
       [this] {
         LocalHistory doc = doc_of({bare_version("v1", 2000), bare_version("v2", 3000), bare_version("v3", 4000)});
         ASSERT_TRUE(local_history_persist(*state_, local_history_rel_path(drive_, file_), doc, config_).ok());
       },
       false,
       {"v1", "v2", "v3"}},
      {"the file is touched in place (its modification time changes)",
       [this] { fs::last_write_time(stored_path(), fs::last_write_time(stored_path()) + std::chrono::seconds(1)); },
       false,
       {"v1", "v2"}},
      {"the document is removed", [this] { fs::remove(stored_path()); }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write({"v1", "v2"});
    auto history = FileHistory::open_for_read(*state_, drive_, key());
    ASSERT_TRUE(history.ok()) << history.error().message;
    // An edit made before the upgrade. It survives when the document is kept and is lost when the
    // document is read again.
    history->edit().versions.push_back(bare_version("mine", 9000));
    c.meanwhile();

    // Counted after the change on disk, so any parsing done by the other writer's save stays out
    // of the difference.
    const uint64_t before = local_history_parses_on_this_thread();
    auto upgraded = history->upgrade_to_write();
    ASSERT_TRUE(upgraded.ok()) << upgraded.error().message;
    EXPECT_EQ(*upgraded, c.kept);
    // A document that is gone has nothing to parse.
    const bool reads = !c.kept && !c.ids_after.empty();
    EXPECT_EQ(local_history_parses_on_this_thread() - before, reads ? 1u : 0u);
    std::vector<std::string> expected = c.ids_after;
    if (c.kept) expected.push_back("mine");
    EXPECT_EQ(ids_of(history->doc()), expected);
    // The upgrade refreshes this flag too: it turns false once the document has been removed.
    EXPECT_EQ(history->existed(), !c.ids_after.empty());

    // It is now a write handle: the commit saves.
    history->edit().versions.push_back(bare_version("after", 9500));
    ASSERT_TRUE(history->commit(config_).ok());
    history->release();
    auto stored = local_history_load(data_.path(), drive_, file_);
    ASSERT_TRUE(stored.ok());
    expected.push_back("after");
    // A kept document ends with four versions (v1, v2, mine, after); a removed one ends with only
    // "after".
    EXPECT_EQ(ids_of(*stored).size(), expected.size());
  }
}

TEST_F(FileHistoryUpgrade, AWriteHandleIsUpgradedAtOnceAndAReadHandleStillRefusesToCommit) {
  write({"v1"});
  auto reader = FileHistory::open_for_read(*state_, drive_, key());
  ASSERT_TRUE(reader.ok());
  reader->edit().versions.clear();
  EXPECT_FALSE(reader->commit(config_).ok());

  // The read handle is still alive here, so opening for write must not have to wait for it.
  auto writer = FileHistory::open_for_write(*state_, drive_, key());
  ASSERT_TRUE(writer.ok());
  const uint64_t before = local_history_parses_on_this_thread();
  auto upgraded = writer->upgrade_to_write();
  ASSERT_TRUE(upgraded.ok());
  // True means kept: a handle that already writes has nothing to check again, and the parse count
  // does not move.
  EXPECT_TRUE(*upgraded);
  EXPECT_EQ(local_history_parses_on_this_thread(), before);
}

}  // namespace
}  // namespace kelvo::history
