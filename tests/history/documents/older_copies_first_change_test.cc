// A file whose history an earlier build also kept under an older folder name: whatever
// handle makes the first change to the current document (a partial one that completes,
// a located one at the current path, a reader made a writer) carries the older document
// over and sets it aside, so a version that change removes is not shown again from the
// older document, nor carried back by a later change. Real documents and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "history/documents/document_get.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/documents/orphan_files.h"
#include "base/front_vector.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kOlderStep = 1000;

class OlderCopiesFirstChangeTest : public testing::StoredVersionsTest {
 protected:
  OlderCopiesFirstChangeTest() { history_journal_set_min_versions_for_testing(8); }
  ~OlderCopiesFirstChangeTest() override {
    history_journal_set_min_versions_for_testing(0);
    local_history_forget_swept_for_testing();
  }

  fs::path older() const { return in_root(primary(), local_history_legacy_rel_path(drive_, file_)); }

  // A long history of 40 versions and a 41st saved through a handle (which leaves its
  // summary and marker), then the current document copied to the older path, as an
  // earlier build left it.
  void make_history_with_older_copy() {
    std::vector<LocalHistoryVersion> versions;
    for (size_t i = 0; i < 40; ++i) {
      const std::string id = "v" + std::to_string(40 - i);
      versions.push_back(full_version(id, (40 - i) * kOlderStep, "content " + id));
    }
    save(doc_of(std::move(versions)));
    local_history_forget_swept_for_testing();
    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(handle.ok());
    handle->upsert_version_newest_first(full_version("v41", 41 * kOlderStep, "content v41"));
    ASSERT_TRUE(handle->commit(config_).ok());
    handle->release();
    const fs::path current = in_root(primary(), local_history_rel_path(drive_, file_));
    ASSERT_NE(current, older());
    fs::create_directories(older().parent_path());
    fs::copy_file(current, older());
    if (fs::exists(history_journal_path(current))) fs::copy_file(history_journal_path(current), history_journal_path(older()));
    local_history_forget_swept_for_testing();
  }

  std::set<std::string> shown() {
    auto view = local_history_get(*state_, drive_, file_, LocalHistoryGetOptions{});
    EXPECT_TRUE(view.ok());
    std::set<std::string> ids;
    if (view.ok())
      for (const auto& v : view->versions) ids.insert(v.id);
    return ids;
  }
};

bool remove_older_test_version(LocalHistory& doc, const std::string& id) {
  return kelvo::erase_if(doc.versions, [&](const LocalHistoryVersion& v) { return v.id == id; }) > 0;
}

struct FirstChange {
  const char* name;
  // Removes "v3" from the current document through the handle kind, and saves.
  std::function<void()> remove_v3;
};

TEST_F(OlderCopiesFirstChangeTest, AVersionRemovedByTheFirstChangeOfAnyWriterStaysGone) {
  const FirstChange changes[] = {
      {"a partial handle that completes",
       [this] {
         auto h = FileHistory::open_for_write_newest(*state_, drive_, FileKey::of(file_));
         ASSERT_TRUE(h.ok());
         ASSERT_TRUE(h->partial());
         h->upsert_version_newest_first(full_version("v42", 42 * kOlderStep, "content v42"));
         ASSERT_TRUE(remove_older_test_version(h->edit(), "v3"));
         ASSERT_TRUE(h->commit(config_).ok());
       }},
      {"a located handle at the current path",
       [this] {
         auto h = FileHistory::open_located_for_write(*state_, drive_, FileKey::of(file_), "v41");
         ASSERT_TRUE(h.ok());
         ASSERT_TRUE(remove_older_test_version(h->edit(), "v3"));
         ASSERT_TRUE(h->commit(config_).ok());
       }},
      {"a reader made a writer",
       [this] {
         auto h = FileHistory::open_for_read(*state_, drive_, FileKey::of(file_));
         ASSERT_TRUE(h.ok());
         ASSERT_TRUE(remove_older_test_version(h->edit(), "v3"));
         auto upgraded = h->upgrade_to_write();
         ASSERT_TRUE(upgraded.ok());
         if (!*upgraded) ASSERT_TRUE(remove_older_test_version(h->edit(), "v3"));  // loaded again: made again
         ASSERT_TRUE(h->commit(config_).ok());
       }},
  };
  for (const FirstChange& change : changes) {
    SCOPED_TRACE(change.name);
    file_ = std::string("보고서 ") + change.name + ".psd";  // its letters collapse in the legacy form
    ASSERT_NO_FATAL_FAILURE(make_history_with_older_copy());
    ASSERT_TRUE(shown().contains("v3"));

    ASSERT_NO_FATAL_FAILURE(change.remove_v3());
    EXPECT_FALSE(shown().contains("v3")) << "shown again from the older document";
    EXPECT_FALSE(fs::exists(older()));

    // A later change through a whole handle carries nothing back.
    local_history_forget_swept_for_testing();
    auto later = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(later.ok());
    ASSERT_TRUE(remove_older_test_version(later->edit(), "v1"));
    ASSERT_TRUE(later->commit(config_).ok());
    later->release();
    EXPECT_FALSE(shown().contains("v3"));
    EXPECT_FALSE(stored().versions.empty());
    for (const auto& v : stored().versions) EXPECT_NE(v.id, "v3");
  }
}

TEST_F(OlderCopiesFirstChangeTest, AJournaledOlderDocumentIsSetAsideWithItsJournalAndReadsWhole) {
  file_ = "보고서 journaled.psd";
  ASSERT_NO_FATAL_FAILURE(make_history_with_older_copy());
  ASSERT_TRUE(fs::exists(history_journal_path(older()))) << "the older document's newest version is in its journal";
  std::set<std::string> older_ids;
  {
    auto as_kept = local_history_read_abs(older());
    ASSERT_TRUE(as_kept.ok());
    for (const auto& v : as_kept->versions) older_ids.insert(v.id);
  }
  ASSERT_TRUE(older_ids.contains("v41"));

  auto h = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(remove_older_test_version(h->edit(), "v3"));
  ASSERT_TRUE(h->commit(config_).ok());
  h->release();
  EXPECT_FALSE(fs::exists(older()));
  EXPECT_FALSE(fs::exists(history_journal_path(older())));

  std::vector<fs::path> set_aside;
  for (const auto& entry : fs::directory_iterator(older().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("history.json.superseded.") && !name.ends_with(".journal")) set_aside.push_back(entry.path());
  }
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_TRUE(fs::exists(history_journal_path(set_aside.front()))) << "its journal beside it, under its name";
  auto read = local_history_read_abs(set_aside.front());
  ASSERT_TRUE(read.ok());
  std::set<std::string> ids;
  for (const auto& v : read->versions) ids.insert(v.id);
  EXPECT_EQ(ids, older_ids) << "the document set aside reads whole";
}

}  // namespace
}  // namespace kelvo::history
