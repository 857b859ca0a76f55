// The first save of a long history in a process lists its folder only when the folder
// is not known clean: a folder swept or saved clean since and unchanged is not listed
// again by a process just started, and every other state (a save that stopped after
// its content, a document written by another writer, a damaged or missing marker) is
// listed and its leftover removed. Real documents, real files; "a process just started"
// is this process with its memory of swept folders emptied.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/record_kit/record_io.h"
#include "core/data_files.h"
#include "history/documents/document_journal.h"
#include "history/documents/file_history.h"
#include "history/documents/orphan_files.h"
#include "history/documents/swept_folder_marker.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;

class SweptFolderMarkerTest : public testing::StoredVersionsTest {
 protected:
  SweptFolderMarkerTest() { history_journal_set_min_versions_for_testing(2); }
  ~SweptFolderMarkerTest() override {
    history_journal_set_min_versions_for_testing(0);
    local_history_forget_swept_for_testing();
  }

  fs::path document() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }
  fs::path stored_at(const std::string& id) const {
    return in_root(primary(), version_snapshot_rel_path(drive_, file_, id));
  }

  // A long history saved by the store (its save sweeps the folder).
  void make_history() {
    save(doc_of({full_version("C", 3000, "c"), full_version("B", 2000, "b"), full_version("A", 1000, "a")}));
  }

  // The first save of a process just started: one version added through a write
  // handle; the folder listings it made.
  uint64_t first_save_of_a_process(const std::string& id, uint64_t ts) {
    local_history_forget_swept_for_testing();
    const uint64_t before = local_history_folder_sweeps_on_this_thread();
    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    EXPECT_TRUE(handle.ok());
    if (!handle.ok()) return 0;
    handle->upsert_version_newest_first(full_version(id, ts, id));
    EXPECT_TRUE(handle->commit(config_).ok());
    return local_history_folder_sweeps_on_this_thread() - before;
  }
};

TEST_F(SweptFolderMarkerTest, AFolderKeptCleanIsNotListedAgainByTheNextProcess) {
  make_history();
  EXPECT_EQ(first_save_of_a_process("D", 4000), 0u);
  {
    // A writer that found nothing to save (a thumbnail it could not draw) keeps it clean.
    local_history_forget_swept_for_testing();
    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(handle.ok());
    ASSERT_TRUE(handle->commit(config_).ok());
  }
  EXPECT_EQ(first_save_of_a_process("E", 5000), 0u);
  const LocalHistory doc = stored();
  ASSERT_EQ(doc.versions.size(), 5u);
  for (const std::string id : {"E", "D", "C", "B", "A"}) {
    EXPECT_EQ(version(doc, id).id, id);
    EXPECT_TRUE(fs::exists(stored_at(id))) << id;
  }
}

TEST_F(SweptFolderMarkerTest, AFolderNotKnownCleanIsListedAndItsLeftoverGoes) {
  struct Case {
    std::string what;
    std::function<void()> then;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"a save that stopped after it stored its content",
       [&] {
         auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
         ASSERT_TRUE(handle.ok());
         put(stored_at("stopped"), "content of a version never saved");
       },
       true},
      {"the document saved by another writer",
       [&] {
         LocalHistory doc = stored();
         doc.versions.front().note = "다른 프로그램";
         ASSERT_TRUE(write_file_atomic(state_->root, local_history_rel_path(drive_, file_), kit::to_json_pretty(doc))
                         .ok());
       },
       true},
      {"a damaged marker",
       [&] {
         const int fd = ::open(history_swept_marker_path(document()).c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "{\"sta", 5, 0), 5);
         ::close(fd);
       },
       true},
      {"no marker", [&] { fs::remove(history_swept_marker_path(document())); }, true},
      // The marker trusts its stamps: a file the folder's stamp does not show (made
      // within the same clock tick as the marker's stamp) is left to a later listing.
      {"nothing since", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(document().parent_path());
    make_history();
    const fs::path leftover = stored_at("left-over");
    put(leftover, "from a save that never finished");
    // Recorded clean with the leftover in it, as a stamp too coarse to show it would.
    history_swept_marker_write_clean(document());
    c.then();
    EXPECT_EQ(first_save_of_a_process("D", 4000), c.listed ? 1u : 0u);
    EXPECT_EQ(fs::exists(leftover), !c.listed);
    const LocalHistory doc = stored();
    EXPECT_EQ(doc.versions.size(), 4u);
    EXPECT_TRUE(fs::exists(stored_at("D")));
    EXPECT_TRUE(fs::exists(stored_at("A")));
  }
}

}  // namespace
}  // namespace kelvo::history
