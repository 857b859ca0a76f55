// What a commit of the file-history handle removes from the file's history folder: the
// files of the versions it removed or re-pointed and a leftover no version names (a
// killed save's) at the file's first save in the process or a save that released
// files, whatever else it changed; once the folder was swept, a save that only adds a
// version or edits a note lists it no more; and, asked after a commit that had nothing
// to save, the files of a version stored and then dropped before it was saved. The
// cases run in order on one data root. Real documents, real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/data_files.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;

class CommitOrphanRemovalTest : public testing::StoredVersionsTest {
 protected:
  fs::path stored(const std::string& rel) const { return in_root(primary(), rel); }
  std::string snapshot_of(const std::string& id) const { return version_snapshot_rel_path(drive_, file_, id); }
};

TEST_F(CommitOrphanRemovalTest, OnlyWhatTheCommitLeftUnreferencedGoes) {
  struct Case {
    std::string what;
    std::function<void(LocalHistory&)> edit;
    std::vector<std::string> gone;  // data-relative stored files
    bool leftover_gone;             // the unreferenced file laid beside them before
    bool cleaned_after = false;     // remove_unreferenced_files asked after the commit
  };
  const std::string thumb_a = snapshot_of("A") + ".thumb.png";
  const std::vector<Case> cases = {
      {"a version added at the file's first save in this process",
       [&](LocalHistory& doc) { doc.versions.insert(doc.versions.begin(), full_version("C", 3000, "c")); },
       {},
       true},
      {"a version added once the folder was swept",
       [&](LocalHistory& doc) { doc.versions.insert(doc.versions.begin(), full_version("C", 3000, "c")); },
       {},
       false},
      {"a note written once the folder was swept", [](LocalHistory& doc) { doc.versions[1].note = "인쇄용"; }, {}, false},
      {"a version removed", [](LocalHistory& doc) { doc.versions.pop_back(); }, {snapshot_of("A"), thumb_a}, true},
      {"a kept version given another snapshot",
       [&](LocalHistory& doc) {
         const std::string other = snapshot_of("B") + ".other";
         put(stored(other), "b2");
         doc.versions[0].snapshot_rel = other;
       },
       {snapshot_of("B")},
       true},
      {"a kept version's thumbnail replaced",
       [&](LocalHistory& doc) { doc.versions[1].thumb_rel = snapshot_of("A") + ".thumb2.png"; },
       {thumb_a},
       true},
      {"a version stored, then dropped before the save",
       [&](LocalHistory& doc) {
         doc.versions.insert(doc.versions.begin(), full_version("D", 4000, "d"));
         doc.versions.erase(doc.versions.begin());
       },
       {snapshot_of("D")},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(stored(local_history_dir_rel_path(drive_, file_)));
    LocalHistoryVersion a = full_version("A", 1000, "a");
    a.thumb_rel = thumb_a;
    put(stored(thumb_a), "thumb");
    LocalHistory doc = doc_of({full_version("B", 2000, "b"), a});
    // Written as another process would have left it: this process has not swept it.
    ASSERT_TRUE(write_file_atomic(state_->root, local_history_rel_path(drive_, file_), kit::to_json_pretty(doc)).ok());
    const std::string leftover = snapshot_of("left-over");
    put(stored(leftover), "from a save that never finished");

    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(handle.ok());
    c.edit(handle->edit());
    ASSERT_TRUE(handle->commit(config_).ok());
    if (c.cleaned_after) {
      ASSERT_TRUE(handle->remove_unreferenced_files(config_).ok());
    }

    for (const std::string& rel : {snapshot_of("A"), snapshot_of("B"), thumb_a, snapshot_of("C"), snapshot_of("D")}) {
      const bool expected_gone = std::find(c.gone.begin(), c.gone.end(), rel) != c.gone.end();
      if (expected_gone) {
        EXPECT_FALSE(fs::exists(stored(rel))) << rel;
      } else if (rel != snapshot_of("C") && rel != snapshot_of("D")) {
        EXPECT_TRUE(fs::exists(stored(rel))) << rel;
      }
    }
    if (c.what.starts_with("a version added")) {
      EXPECT_TRUE(fs::exists(stored(snapshot_of("C"))));
    }
    EXPECT_EQ(fs::exists(stored(leftover)), !c.leftover_gone);
  }
}

}  // namespace
}  // namespace kelvo::history
