// A history longer than the loader reads (it keeps the newest 50 000 versions): a save
// through the capture, in a process of its own, keeps every stored version and the
// files they name, whether the document is written whole or its save goes to the
// journal; the removal of unreferenced files leaves what the versions left out name.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/unpruned_history_fixture.h"
#include "base/atomic_file.h"
#include "capture/record_local_version.h"
#include "core/history_root.h"
#include "history/branches/branches.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_persist.h"
#include "history/documents/document_size_limit.h"
#include "history/documents/file_history.h"
#include "history/documents/kept_documents.h"
#include "history/documents/orphan_files.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_delete.h"
#include "settings/app_preferences.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using history::kLocalHistoryMaxLoadedVersions;
using history::LocalHistory;
using history::LocalHistoryVersion;

constexpr std::string_view kDrive = "drive_1";
constexpr std::string_view kFile = "long_board.dat";
constexpr size_t kLeftOut = 3;  // stored versions past the loader's bound
constexpr int64_t kStartMs = kelvo::testing::kUnprunedHistoryStartMs;

class HistoryPastLoadBoundTest : public kelvo::testing::UnprunedHistoryTest {
 protected:
  fs::path document() const { return *resolve_data_path(root(), history::local_history_rel_path(kDrive, kFile)); }
  static std::string id_of(size_t i) { return "v_" + std::to_string(1'000'000 + i); }
  fs::path stored_file(size_t i) const {
    return *history::history_rel_to_abs(history_root(root()), snapshot_rel(i));
  }
  static std::string snapshot_rel(size_t i) {
    return history::local_history_dir_rel_path(kDrive, kFile) + "/" + id_of(i) + ".bin";
  }

  // The seeded document of `count` versions (see seed).
  static LocalHistory seeded_history(size_t count) {
    LocalHistory doc = history::new_local_history(std::string(kDrive), std::string(kFile));
    doc.versions.resize(count);
    for (size_t i = 0; i < count; ++i) {
      LocalHistoryVersion& v = doc.versions[i];
      v.id = id_of(i);
      v.timestamp_ms = static_cast<uint64_t>(kStartMs) - 60'000 * (i + 1);
      v.reason = "auto_saved";
      v.size_bytes = 5;
      v.commit_kind = std::string("snapshot");
      // One line of versions, each naming the one before: the oldest the loader keeps
      // names one it leaves out.
      if (i + 1 < count) v.parent_ids = {id_of(i + 1)};
      if (i == 0 || i + kLeftOut >= count) v.snapshot_rel = snapshot_rel(i);
    }
    return doc;
  }

  // `doc` saved as the document, its journal started.
  void persist(const LocalHistory& doc) {
    ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(kDrive, kFile), doc,
                                               history::load_history_storage_pools_config(root()))
                    .ok());
  }

  // Versions of a line of their own put among the newest of `doc`, each at the fourth
  // place as a copy of the version there a millisecond later: `sides` in the order put,
  // each an id and the parent it names (none when empty); `without_files`: they name no
  // stored file.
  static void insert_sides(LocalHistory& doc, const std::vector<std::pair<std::string, std::string>>& sides,
                           bool without_files) {
    for (const auto& [id, parent] : sides) {
      LocalHistoryVersion side = doc.versions[3];
      side.id = id;
      side.timestamp_ms += 1;
      side.parent_ids.clear();
      if (!parent.empty()) side.parent_ids = {parent};
      if (without_files) side.snapshot_rel.clear();
      doc.versions.insert(doc.versions.begin() + 3, std::move(side));
    }
  }

  // The path an earlier build named the history of `name` at (only cut) and the current
  // one (cut and suffixed).
  struct OlderAndCurrent {
    fs::path older;
    fs::path current;
  };
  OlderAndCurrent paths_of(const std::string& name) const {
    return {*resolve_data_path(root(), history::local_history_unsuffixed_rel_path(kDrive, name)),
            *resolve_data_path(root(), history::local_history_rel_path(kDrive, name))};
  }

  // The seeded history of `count` versions of `name`, naming no stored file, written at
  // `older` alone.
  static LocalHistory seeded_at_older(const std::string& name, const fs::path& older, size_t count) {
    LocalHistory doc = seeded_history(count);
    doc.file_name = name;
    for (LocalHistoryVersion& v : doc.versions) v.snapshot_rel.clear();
    fs::create_directories(older.parent_path());
    write_doc_at(older, doc);
    return doc;
  }

  // A history of `count` versions (the bound and kLeftOut more unless told), newest
  // first, a minute apart, each the parent of the next; the oldest kLeftOut and the
  // newest name a stored file.
  // `through_save`: written by a save (its journal started), else as text alone (a
  // document with no journal beside it, as an older build left it).
  void seed(bool through_save, size_t count = kLocalHistoryMaxLoadedVersions + kLeftOut) {
    seeded_ = count;
    deleted_.clear();
    LocalHistory doc = seeded_history(count);
    if (through_save) {
      ASSERT_NO_FATAL_FAILURE(persist(doc));
    } else {
      write_doc(doc);
    }
    for (size_t i : {size_t{0}, count - 3, count - 2, count - 1}) {
      fs::create_directories(stored_file(i).parent_path());
      std::ofstream(stored_file(i)) << "bytes";
    }
    stray_ = stored_file(count + 50);
    std::ofstream(stray_) << "named by no version";
  }

  // The capture of a save of `content` into the document's file.
  static RecordVersionRequest save_of(const std::string& content) {
    RecordVersionRequest request;
    request.drive_id = std::string(kDrive);
    request.file_name = std::string(kFile);
    request.reason = "saved";
    request.content = content;
    return request;
  }

  // One capture of `content` in a forked process, as a fresh program makes it (no
  // folder known swept): whether it recorded a new version.
  bool save_in_child(const std::string& content) {
    const pid_t child = ::fork();
    if (child == 0) {
      history::local_history_forget_swept_for_testing();
      auto recorded = record_local_version(*state_, save_of(content));
      ::_exit(recorded.ok() && recorded->is_new ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // One capture of `content` in this process, with the program's kept documents (a
  // save after the first takes the document the one before left): whether it recorded
  // a new version.
  bool save_here(const std::string& content) {
    auto recorded = record_local_version(*state_, save_of(content));
    EXPECT_TRUE(recorded.ok()) << recorded.error().message;
    return recorded.ok() && recorded->is_new;
  }

  // The seeded version `i` deleted by the user, in this process.
  void delete_here(size_t i) {
    ASSERT_TRUE(history::history_delete_version_core(*state_, kDrive, kFile, id_of(i)).ok()) << id_of(i);
    deleted_.insert(id_of(i));
  }

  // Every seeded version not deleted is stored, with the files the seed gave them.
  void expect_every_version_kept(size_t added) {
    auto whole = history::local_history_read_abs_whole(document());
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    const size_t count = seeded_;
    const size_t total = count - deleted_.size() + added;
    EXPECT_EQ(whole->versions.size(), total);
    std::unordered_set<std::string> ids;
    for (const LocalHistoryVersion& v : whole->versions) ids.insert(v.id);
    for (size_t i = 0; i < count; ++i) {
      if (!deleted_.contains(id_of(i))) ASSERT_TRUE(ids.contains(id_of(i))) << id_of(i);
    }
    // The line of parents is whole: the oldest kept still names the first left out.
    for (const LocalHistoryVersion& v : whole->versions) {
      if (v.id == id_of(kLocalHistoryMaxLoadedVersions - 1)) {
        EXPECT_EQ(v.parent_ids, std::vector<std::string>{id_of(kLocalHistoryMaxLoadedVersions)});
      }
    }
    for (size_t i = count - kLeftOut; i < count; ++i) EXPECT_TRUE(fs::exists(stored_file(i))) << id_of(i);
    EXPECT_TRUE(fs::exists(stored_file(0)));
    // The loader still reads the newest, and says the document goes on where it left
    // versions out (a document that only fills the bound is read whole).
    auto loaded = history::local_history_load(root(), kDrive, kFile);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->versions.size(), std::min(total, kLocalHistoryMaxLoadedVersions));
    EXPECT_EQ(loaded->loaded_at_bound, total > kLocalHistoryMaxLoadedVersions);
  }

  // The seeded history opened for write, read to the loader's bound, every commit of it
  // written whole (the journal kept out); none when the seed or the open failed.
  std::optional<history::FileHistory> seeded_handle_written_whole() {
    history::history_journal_set_min_versions_for_testing(10'000'000);
    seed(false);
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFile));
    EXPECT_TRUE(history.ok()) << (history.ok() ? std::string() : history.error().message);
    if (!history.ok()) return std::nullopt;
    EXPECT_TRUE(history->doc().loaded_at_bound);
    return std::move(*history);
  }

  fs::path stray_;
  size_t seeded_ = 0;
  std::unordered_set<std::string> deleted_;
};

// Written whole (no journal to take the save) or to the journal, two saves in turn:
// nothing stored is lost, and the file no version names is still removed.
TEST_F(HistoryPastLoadBoundTest, SavesPastTheBoundKeepEveryStoredVersionAndItsFiles) {
  for (const bool through_save : {false, true}) {
    SCOPED_TRACE(through_save ? "with its journal" : "without a journal");
    seed(through_save);
    if (::testing::Test::HasFatalFailure()) return;
    for (size_t n = 1; n <= 2; ++n) {
      clock_->set_wall_ms(kStartMs + static_cast<int64_t>(n) * 60'000 + (through_save ? 600'000 : 0));
      ASSERT_TRUE(save_in_child("content " + std::to_string(n) + (through_save ? " journal" : "")));
      expect_every_version_kept(n);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_FALSE(fs::exists(stray_));
    std::error_code ignored;
    fs::remove_all(history_root(root()) / "local", ignored);
  }
}

// The removal given the document as the loader reads it (its newest versions) keeps
// what the versions it left out name.
TEST_F(HistoryPastLoadBoundTest, TheOrphanRemovalKeepsTheFilesOfVersionsLeftOut) {
  seed(false);
  if (::testing::Test::HasFatalFailure()) return;
  auto loaded = history::local_history_load(root(), kDrive, kFile);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->loaded_at_bound);
  ASSERT_TRUE(history::local_history_delete_orphan_files(*state_, *loaded,
                                                         history::load_history_storage_pools_config(root()))
                  .ok());
  expect_every_version_kept(0);
  EXPECT_FALSE(fs::exists(stray_));
}

// The document as the loader reads it, edited and saved whole by the plain saver (which
// tells the archive the whole document): every version is written, and the archive is
// told every one of them, not the loaded ones alone.
TEST_F(HistoryPastLoadBoundTest, AWholeSaveOfTheLoadedDocumentKeepsAndIndexesEveryVersion) {
  seed(false);
  if (::testing::Test::HasFatalFailure()) return;
  auto loaded = history::local_history_load(root(), kDrive, kFile);
  ASSERT_TRUE(loaded.ok());
  loaded->versions.front().note = std::string("looked at");
  ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(kDrive, kFile), *loaded,
                                             history::load_history_storage_pools_config(root()))
                  .ok());
  expect_every_version_kept(0);
  EXPECT_EQ(archived_ids(kDrive, kFile).size(), kLocalHistoryMaxLoadedVersions + kLeftOut);
}

// Retention the user set still prunes a history past the bound: the save that sees the
// newest versions only prunes those, and the next one, which then sees them all, the rest.
TEST_F(HistoryPastLoadBoundTest, RetentionStillPrunesAHistoryPastTheBound) {
  seed(false);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(app_preferences_update(root(), [](AppPreferences& prefs) {
                prefs.max_versions_per_file = 10;
                return true;
              }).ok());
  for (int n = 1; n <= 2; ++n) {
    clock_->set_wall_ms(kStartMs + n * 60'000);
    ASSERT_TRUE(save_in_child("pruned " + std::to_string(n)));
  }
  auto whole = history::local_history_read_abs_whole(document());
  ASSERT_TRUE(whole.ok());
  EXPECT_LE(whole->versions.size(), 10u);
  EXPECT_FALSE(whole->versions.empty());
  const size_t count = kLocalHistoryMaxLoadedVersions + kLeftOut;
  EXPECT_FALSE(fs::exists(stored_file(count - 1)));  // pruned, and its file with it
}

// Several saves in one process, with the program's kept documents: the document a save
// leaves is what the next one takes. A history past the bound, saved to its journal or
// written whole, and one that reaches the bound from below: after every save each
// stored version and its files are there.
TEST_F(HistoryPastLoadBoundTest, SavesInOneProcessKeepEveryStoredVersion) {
  history::install_kept_history_documents(*state_->services);
  struct Case {
    const char* name;
    size_t count;
    bool whole;  // every save written whole (no journal takes it)
  };
  const Case cases[] = {
      {"past the bound, to the journal", kLocalHistoryMaxLoadedVersions + kLeftOut, false},
      {"past the bound, written whole", kLocalHistoryMaxLoadedVersions + kLeftOut, true},
      {"reaching the bound", kLocalHistoryMaxLoadedVersions - 1, false},
  };
  int64_t minute = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    history::history_journal_set_min_versions_for_testing(c.whole ? 10'000'000 : 0);
    seed(true, c.count);
    if (::testing::Test::HasFatalFailure()) break;
    for (size_t n = 1; n <= 3; ++n) {
      clock_->set_wall_ms(kStartMs + 60'000 * minute++);
      ASSERT_TRUE(save_here(std::string(c.name) + " " + std::to_string(n)));
      SCOPED_TRACE("after save " + std::to_string(n));
      expect_every_version_kept(n);
      if (::testing::Test::HasFatalFailure()) break;
    }
    std::error_code ignored;
    fs::remove_all(history_root(root()) / "local", ignored);
    if (auto* kept = state_->services->find<history::KeptHistoryDocuments>()) kept->clear();
  }
  history::history_journal_set_min_versions_for_testing(0);
}

// The user deletes versions the program shows of a history past the bound, then saves,
// in one process, every save written whole: the versions the loader left out stay,
// also once the stored history has fallen to the bound or under it.
TEST_F(HistoryPastLoadBoundTest, DeletionsThenSavesInOneProcessKeepTheVersionsLeftOut) {
  history::install_kept_history_documents(*state_->services);
  history::history_journal_set_min_versions_for_testing(10'000'000);
  seed(false);
  size_t added = 0;
  const auto save = [&] {
    clock_->set_wall_ms(kStartMs + 60'000 * static_cast<int64_t>(++added));
    ASSERT_TRUE(save_here("after deletions " + std::to_string(added)));
  };
  if (!::testing::Test::HasFatalFailure()) delete_here(10);
  if (!::testing::Test::HasFatalFailure()) expect_every_version_kept(added);
  if (!::testing::Test::HasFatalFailure()) save();
  if (!::testing::Test::HasFatalFailure()) expect_every_version_kept(added);
  for (size_t i : {20, 30, 40, 50, 60}) {
    if (::testing::Test::HasFatalFailure()) break;
    SCOPED_TRACE("after deleting " + id_of(i));
    delete_here(i);
    if (!::testing::Test::HasFatalFailure()) expect_every_version_kept(added);
  }
  if (!::testing::Test::HasFatalFailure()) save();
  if (!::testing::Test::HasFatalFailure()) expect_every_version_kept(added);
  history::history_journal_set_min_versions_for_testing(0);
}

// One write handle of a history past the bound, committed several times, every commit
// written whole: the user's deletions stick, and the versions the loader left out stay,
// also once the stored history has fallen under the bound.
TEST_F(HistoryPastLoadBoundTest, OneHandleCommittedAgainKeepsTheVersionsLeftOut) {
  auto history = seeded_handle_written_whole();
  if (!history || ::testing::Test::HasFailure()) return;
  const auto config = history::load_history_storage_pools_config(root());
  size_t added = 0;
  // Removes the seeded version i, its child naming i's parent instead.
  const auto remove = [&](size_t i) {
    auto& versions = history->edit().versions;
    for (LocalHistoryVersion& v : versions) {
      if (v.id == id_of(i - 1)) v.parent_ids = {id_of(i + 1)};
    }
    erase_if(versions, [&](const LocalHistoryVersion& v) { return v.id == id_of(i); });
    deleted_.insert(id_of(i));
  };
  const auto add = [&] {
    LocalHistoryVersion v;
    v.id = "added_" + std::to_string(++added);
    v.timestamp_ms = static_cast<uint64_t>(kStartMs) + 60'000 * added;
    v.reason = "saved";
    v.size_bytes = 5;
    v.commit_kind = std::string("snapshot");
    auto& versions = history->edit().versions;
    v.parent_ids = {versions.front().id};
    versions.insert(versions.begin(), std::move(v));
  };
  const std::vector<std::vector<size_t>> removed_per_commit = {{10}, {}, {20, 30, 40, 50}, {}};
  for (size_t n = 0; n < removed_per_commit.size(); ++n) {
    SCOPED_TRACE("commit " + std::to_string(n + 1));
    if (removed_per_commit[n].empty()) add();
    for (size_t i : removed_per_commit[n]) remove(i);
    const uint64_t parses_before = history::local_history_parses_on_this_thread();
    auto committed = history->commit(config);
    ASSERT_TRUE(committed.ok()) << committed.error().message;
    // The stored document is read once, for the versions past the bound; the removal
    // takes the document just written for the copy written.
    EXPECT_EQ(history::local_history_parses_on_this_thread() - parses_before, 1u);
    expect_every_version_kept(added);
    if (::testing::Test::HasFatalFailure()) break;
  }
  history::history_journal_set_min_versions_for_testing(0);
}

// A save of a history past the bound, to its journal or written whole, is refused when a
// version it adds or changes names a parent that is nowhere, or a version it removes is
// still named; a version that names one of those the loader left out is saved.
TEST_F(HistoryPastLoadBoundTest, ASaveNamingAParentThatIsNowhereIsRefused) {
  using Edit = std::function<void(LocalHistory&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool saved;
  };
  const Case cases[] = {
      {"an added version naming a parent that is nowhere",
       [](LocalHistory& doc) {
         LocalHistoryVersion v = doc.versions.front();
         v.id = "added";
         v.timestamp_ms += 60'000;
         v.parent_ids = {"nowhere"};
         doc.versions.insert(doc.versions.begin(), std::move(v));
       },
       false},
      {"a version changed to name a parent that is nowhere",
       [](LocalHistory& doc) { doc.versions[5].parent_ids = {"nowhere"}; }, false},
      {"a version removed while its child still names it",
       [](LocalHistory& doc) {
         erase_if(doc.versions, [](const LocalHistoryVersion& v) { return v.id == id_of(10); });
       },
       false},
      {"the oldest version read, naming one left out, given a note",
       [](LocalHistory& doc) { doc.versions.back().note = std::string("the oldest shown"); }, true},
  };
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "written whole" : "to the journal");
    history::history_journal_set_min_versions_for_testing(whole ? 10'000'000 : 0);
    seed(true);
    if (::testing::Test::HasFatalFailure()) break;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
        auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFile));
        ASSERT_TRUE(history.ok()) << history.error().message;
        ASSERT_TRUE(history->doc().loaded_at_bound);
        c.edit(history->edit());
        auto committed = history->commit(history::load_history_storage_pools_config(root()));
        EXPECT_EQ(committed.ok(), c.saved) << (committed.ok() ? "saved" : committed.error().message);
      }
      expect_every_version_kept(0);
      if (::testing::Test::HasFatalFailure()) break;
    }
    std::error_code ignored;
    fs::remove_all(history_root(root()) / "local", ignored);
  }
  history::history_journal_set_min_versions_for_testing(0);
}

// A save written whole whose document, with the stored versions past the bound, passes
// the size limit: the fit prunes the oldest (those past the bound first), and the save
// removes them as any pruned version, their rows and their stored files.
TEST_F(HistoryPastLoadBoundTest, VersionsPrunedPastTheBoundLeaveTheArchiveAndTheirFiles) {
  history::history_journal_set_min_versions_for_testing(10'000'000);
  seed(true);
  if (::testing::Test::HasFatalFailure()) return;
  const size_t count = kLocalHistoryMaxLoadedVersions + kLeftOut;
  const std::string oldest = id_of(count - 1);
  ASSERT_TRUE(std::ranges::count(archived_ids(kDrive, kFile), oldest) == 1);
  // Room for the stored document and a little more, not for one more version.
  history::local_history_set_write_max_bytes_for_testing(fs::file_size(document()) + 40);
  clock_->set_wall_ms(kStartMs + 60'000);
  const bool saved = save_here("past the size limit");
  history::local_history_set_write_max_bytes_for_testing(0);
  history::history_journal_set_min_versions_for_testing(0);
  ASSERT_TRUE(saved);
  auto whole = history::local_history_read_abs_whole(document());
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  ASSERT_LT(whole->versions.size(), count + 1);
  // The fit prunes oldest first: the versions past the bound go, with their files.
  for (size_t i = count - kLeftOut; i < count; ++i) {
    EXPECT_FALSE(std::ranges::any_of(whole->versions, [&](const LocalHistoryVersion& v) { return v.id == id_of(i); }));
    EXPECT_FALSE(fs::exists(stored_file(i))) << id_of(i);
  }
  EXPECT_EQ(std::ranges::count(archived_ids(kDrive, kFile), oldest), 0);
  EXPECT_EQ(archived_ids(kDrive, kFile).size(), whole->versions.size());
}

// One write handle committed twice past the size limit: the first commit's fit prunes
// the oldest versions, the stored ones past the bound among them, and the versions the
// handle still holds no longer name them; so the next commit, written whole and checked
// against the stored document, is saved too.
TEST_F(HistoryPastLoadBoundTest, AHandleCommittedAgainAfterTheFitPrunedPastTheBoundIsSaved) {
  auto history = seeded_handle_written_whole();
  if (!history || ::testing::Test::HasFailure()) return;
  const auto config = history::load_history_storage_pools_config(root());
  history::local_history_set_write_max_bytes_for_testing(fs::file_size(document()) + 40);
  const std::vector<std::function<void(LocalHistory&)>> edits = {
      [](LocalHistory& doc) {  // a version added: over the limit, the fit prunes
        LocalHistoryVersion v = doc.versions.front();
        v.id = "added";
        v.timestamp_ms += 60'000;
        v.parent_ids = {doc.versions.front().id};
        doc.versions.insert(doc.versions.begin(), std::move(v));
      },
      [](LocalHistory& doc) { doc.versions.back().note = std::string("the oldest left"); },
      [](LocalHistory& doc) {  // a version removed, its child naming its parent instead
        for (LocalHistoryVersion& v : doc.versions) {
          if (v.id == id_of(6)) v.parent_ids = {id_of(8)};
        }
        erase_if(doc.versions, [](const LocalHistoryVersion& v) { return v.id == id_of(7); });
      },
  };
  for (size_t n = 0; n < edits.size(); ++n) {
    SCOPED_TRACE("commit " + std::to_string(n + 1));
    edits[n](history->edit());
    auto committed = history->commit(config);
    ASSERT_TRUE(committed.ok()) << committed.error().message;
    auto whole = history::local_history_read_abs_whole(document());
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    ASSERT_LT(whole->versions.size(), kLocalHistoryMaxLoadedVersions);
    EXPECT_EQ(history::local_history_validate_parent_graph(whole->versions, false), std::nullopt);
    EXPECT_EQ(archived_ids(kDrive, kFile).size(), whole->versions.size());
    for (size_t i = seeded_ - kLeftOut; i < seeded_; ++i) EXPECT_FALSE(fs::exists(stored_file(i))) << id_of(i);
  }
  history::local_history_set_write_max_bytes_for_testing(0);
  history::history_journal_set_min_versions_for_testing(0);
}

// Another copy of the document holds a history past the bound, the current one only
// its newest versions: a branch made on the merge of both is saved, every version of
// that copy written with it, the line of parents whole.
TEST_F(HistoryPastLoadBoundTest, AMergeWithACopyPastTheBoundIsSavedWithEveryVersion) {
  seed(false);
  if (::testing::Test::HasFatalFailure()) return;
  const LocalHistory full = seeded_history(seeded_);
  // A recovery folder's copy of the history.
  fs::create_directories(root() / "History.recovery_backup.1" / "local");
  fs::path other;
  for (const fs::path& path : history::local_history_copy_paths(*state_, kDrive, kFile)) {
    if (path.lexically_normal() != document().lexically_normal()) {
      other = path;
      break;
    }
  }
  ASSERT_FALSE(other.empty());
  fs::create_directories(other.parent_path());
  write_doc_at(other, full);
  LocalHistory newest = full;
  newest.versions.resize(10);
  newest.versions.back().parent_ids.clear();
  write_doc(newest);
  auto made = history::history_branch_create_core(*state_, kDrive, kFile, id_of(0), "sketch", false, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().message;
  expect_every_version_kept(0);
  auto whole = history::local_history_read_abs_whole(document());
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(history::local_history_validate_parent_graph(whole->versions, false), std::nullopt);
  EXPECT_TRUE(std::ranges::any_of(whole->branches, [&](const auto& b) { return b.branch_id == made->branch_id; }));
}

// A stored version past the bound names one the loader keeps (their clocks differed):
// a deletion of that one is checked against it, so the stored line of parents never
// names a version that is gone.
TEST_F(HistoryPastLoadBoundTest, ADeletionNamedByAVersionPastTheBoundIsMadeAndLeavesNoMissingParent) {
  LocalHistory doc = seeded_history(kLocalHistoryMaxLoadedVersions + kLeftOut);
  // A version of a line of its own among the newest, named by the oldest stored.
  insert_sides(doc, {{"side", ""}}, true);
  doc.versions.back().parent_ids = {"side"};
  const size_t count = doc.versions.size();
  ASSERT_NO_FATAL_FAILURE(persist(doc));
  ASSERT_TRUE(history::local_history_load(root(), kDrive, kFile)->loaded_at_bound);
  const std::string oldest = doc.versions.back().id;
  // The deletion is made: the stored version that named it keeps its other parents (it
  // had none), as the versions the retention's removals leave do.
  const auto deleted = history::history_delete_version_core(*state_, kDrive, kFile, "side");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  auto whole = history::local_history_read_abs_whole(document());
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(history::local_history_validate_parent_graph(whole->versions, false), std::nullopt);
  EXPECT_FALSE(std::ranges::any_of(whole->versions, [](const LocalHistoryVersion& v) { return v.id == "side"; }));
  EXPECT_EQ(whole->versions.size(), count - 1);
  const auto kept = std::ranges::find_if(whole->versions, [&](const LocalHistoryVersion& v) { return v.id == oldest; });
  ASSERT_NE(kept, whole->versions.end());
  EXPECT_TRUE(kept->parent_ids.empty());
  // The file's saves go on, every stored version kept.
  EXPECT_TRUE(save_here("after the deletion"));
  auto after = history::local_history_read_abs_whole(document());
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->versions.size(), count);
}

// A stored version past the bound names versions among the newest that a save removes
// (their clocks differed): as a version within the bound whose parent is deleted, it
// takes the removed ones' parents, so the line of parents goes on through them.
TEST_F(HistoryPastLoadBoundTest, AVersionPastTheBoundNamingARemovedOneTakesItsParents) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;  // by one deletion each, or one commit of them all
    bool one_commit;
  };
  // "side_a" names "side_b", which names "side_c", a root.
  const Case cases[] = {
      {"the user deletes the one it names", {"side_a"}, false},
      {"one after the other", {"side_a", "side_b"}, false},
      {"both in one save", {"side_a", "side_b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHistory doc = seeded_history(kLocalHistoryMaxLoadedVersions + kLeftOut);
    insert_sides(doc, {{"side_c", ""}, {"side_b", "side_c"}, {"side_a", "side_b"}}, true);
    const std::string oldest = doc.versions.back().id;
    const std::string before_oldest = doc.versions[doc.versions.size() - 2].id;
    doc.versions.back().parent_ids = {"side_a"};
    const size_t count = doc.versions.size();
    ASSERT_NO_FATAL_FAILURE(persist(doc));
    ASSERT_TRUE(history::local_history_load(root(), kDrive, kFile)->loaded_at_bound);
    if (c.one_commit) {
      auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFile));
      ASSERT_TRUE(history.ok()) << history.error().message;
      erase_if(history->edit().versions, [&](const LocalHistoryVersion& v) {
        return std::ranges::find(c.removed, v.id) != c.removed.end();
      });
      auto committed = history->commit(history::load_history_storage_pools_config(root()));
      ASSERT_TRUE(committed.ok()) << committed.error().message;
    } else {
      for (const std::string& id : c.removed) {
        const auto deleted = history::history_delete_version_core(*state_, kDrive, kFile, id);
        ASSERT_TRUE(deleted.ok()) << deleted.error().message;
      }
    }
    auto whole = history::local_history_read_abs_whole(document());
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(history::local_history_validate_parent_graph(whole->versions, false), std::nullopt);
    EXPECT_EQ(whole->versions.size(), count - c.removed.size());
    const auto find = [&](const std::string& id) {
      return std::ranges::find_if(whole->versions, [&](const LocalHistoryVersion& v) { return v.id == id; });
    };
    ASSERT_NE(find(oldest), whole->versions.end());
    const std::vector<std::string> expected = {c.removed.size() == 1 ? "side_b" : "side_c"};
    EXPECT_EQ(find(oldest)->parent_ids, expected);
    // The other stored versions past the bound are as they were.
    ASSERT_NE(find(before_oldest), whole->versions.end());
    EXPECT_EQ(find(before_oldest)->parent_ids, std::vector<std::string>{oldest});
    std::error_code ignored;
    fs::remove_all(history_root(root()) / "local", ignored);
  }
}

// A history past the bound stored at an older path only (a folder an earlier build
// named): the first save, a capture or a deletion, writes it at the current path with
// every version the loader left out there, and none the user deleted.
TEST_F(HistoryPastLoadBoundTest, AHistoryPastTheBoundReadFromAnOlderPathIsSavedWithEveryVersion) {
  // A name the current path cuts and suffixes, and the older one only cuts.
  const std::string name = std::string(130, 'b') + ".dat";
  const auto [older, current] = paths_of(name);
  ASSERT_NE(older, current);
  const size_t count = kLocalHistoryMaxLoadedVersions + kLeftOut;
  for (const bool deletion : {false, true}) {
    SCOPED_TRACE(deletion ? "a deletion" : "a capture");
    LocalHistory doc = seeded_at_older(name, older, count);
    fs::path loaded_from;
    auto loaded = history::local_history_load(root(), kDrive, name, loaded_from);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    ASSERT_EQ(loaded_from, older);
    ASSERT_TRUE(loaded->loaded_at_bound);
    if (deletion) {
      auto deleted = history::history_delete_version_core(*state_, kDrive, name, id_of(10));
      ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    } else {
      clock_->set_wall_ms(kStartMs + 60'000);
      RecordVersionRequest request = save_of("saved at the current path");
      request.file_name = name;
      auto recorded = record_local_version(*state_, request);
      ASSERT_TRUE(recorded.ok()) << recorded.error().message;
      ASSERT_TRUE(recorded->is_new);
    }
    auto whole = history::local_history_read_abs_whole(current);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(whole->versions.size(), deletion ? count - 1 : count + 1);
    std::unordered_set<std::string> ids;
    for (const LocalHistoryVersion& v : whole->versions) ids.insert(v.id);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(ids.contains(id_of(i)), !(deletion && i == 10)) << id_of(i);
    EXPECT_EQ(history::local_history_validate_parent_graph(whole->versions, false), std::nullopt);
    // The loader now reads the current path.
    auto again = history::local_history_load(root(), kDrive, name, loaded_from);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(loaded_from, current);
    EXPECT_TRUE(again->loaded_at_bound);
    std::error_code ignored;
    fs::remove_all(history_root(root()) / "local", ignored);
  }
}

// Past the bound, a removal of a version no stored version left out names goes to the
// journal, as within the bound, and a fresh load after it reads what the whole write
// gives; a removal of one they name is written whole, the one naming it taking its
// parents.
TEST_F(HistoryPastLoadBoundTest, ARemovalPastTheBoundIsAJournalLineUnlessAVersionLeftOutNamesIt) {
  struct Case {
    const char* name;
    bool named_past_bound;  // the oldest stored version also names the one removed
  };
  const Case cases[] = {{"named by none left out", false}, {"named by the oldest stored", true}};
  // "side" (removed), naming "side_root", among the newest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LocalHistory> loaded_after[2];  // by the journal's way, then written whole
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(whole ? "every save written whole" : "with the journal");
      history::history_journal_set_min_versions_for_testing(whole ? 10'000'000 : 0);
      LocalHistory doc = seeded_history(kLocalHistoryMaxLoadedVersions + kLeftOut);
      insert_sides(doc, {{"side_root", ""}, {"side", "side_root"}}, false);
      if (c.named_past_bound) doc.versions.back().parent_ids = {"side"};
      ASSERT_NO_FATAL_FAILURE(persist(doc));
      auto loaded = history::local_history_load(root(), kDrive, kFile);
      ASSERT_TRUE(loaded.ok());
      ASSERT_TRUE(loaded->ids_named_past_bound.has_value());
      EXPECT_EQ(*loaded->ids_named_past_bound,
                c.named_past_bound ? std::vector<std::string>{"side"} : std::vector<std::string>{});
      const auto before = history::history_document_stamp_at(document());
      ASSERT_TRUE(before.has_value());
      ASSERT_EQ(before->journal.has_value(), !whole);
      auto deleted = history::history_delete_version_core(*state_, kDrive, kFile, "side");
      ASSERT_TRUE(deleted.ok()) << deleted.error().message;
      const auto after = history::history_document_stamp_at(document());
      ASSERT_TRUE(after.has_value());
      if (!whole) {
        // A journal line leaves the base as it was; a whole write replaces it.
        EXPECT_EQ(after->base == before->base, !c.named_past_bound);
      }
      auto stored = history::local_history_read_abs_whole(document());
      ASSERT_TRUE(stored.ok()) << stored.error().message;
      EXPECT_EQ(stored->versions.size(), doc.versions.size() - 1);
      EXPECT_EQ(history::local_history_validate_parent_graph(stored->versions, false), std::nullopt);
      const auto oldest = std::ranges::find_if(
          stored->versions, [&](const LocalHistoryVersion& v) { return v.id == doc.versions.back().id; });
      ASSERT_NE(oldest, stored->versions.end());
      EXPECT_EQ(oldest->parent_ids,
                c.named_past_bound ? std::vector<std::string>{"side_root"} : std::vector<std::string>{});
      auto fresh = history::local_history_load(root(), kDrive, kFile);
      ASSERT_TRUE(fresh.ok()) << fresh.error().message;
      loaded_after[whole ? 1 : 0] = std::move(fresh).value();
      std::error_code ignored;
      fs::remove_all(history_root(root()) / "local", ignored);
    }
    ASSERT_TRUE(loaded_after[0] && loaded_after[1]);
    EXPECT_TRUE(*loaded_after[0] == *loaded_after[1]) << "the journal's way reads otherwise than the whole write";
  }
  history::history_journal_set_min_versions_for_testing(0);
}

// A save that removes a version a stored version past the bound names is written
// whole; when that write fails, the same handle committed again still knows the stored
// version names it: the save is written whole again (not a journal line leaving the
// stored version naming one that is gone), and that version takes the removed one's
// parents.
TEST_F(HistoryPastLoadBoundTest, AHandleCommittedAgainAfterAFailedWholeWriteStillHandsOverTheParents) {
  history::history_journal_set_min_versions_for_testing(0);
  LocalHistory doc = seeded_history(kLocalHistoryMaxLoadedVersions + kLeftOut);
  // "side" (removed), naming "side_root", among the newest; the oldest stored names it.
  insert_sides(doc, {{"side_root", ""}, {"side", "side_root"}}, false);
  doc.versions.back().parent_ids = {"side"};
  const std::string oldest = doc.versions.back().id;
  ASSERT_NO_FATAL_FAILURE(persist(doc));
  auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFile));
  ASSERT_TRUE(history.ok()) << history.error().message;
  ASSERT_TRUE(history->doc().loaded_at_bound);
  erase_if(history->edit().versions, [](const LocalHistoryVersion& v) { return v.id == "side"; });
  const auto config = history::load_history_storage_pools_config(root());
  set_atomic_write_fault_for_testing(AtomicWriteFault::write_error);
  auto failed = history->commit(config);
  set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  ASSERT_FALSE(failed.ok());
  const auto before = history::history_document_stamp_at(document());
  ASSERT_TRUE(before.has_value());
  auto committed = history->commit(config);
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  const auto after = history::history_document_stamp_at(document());
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->base, before->base);  // written whole, not a journal line
  auto stored = history::local_history_read_abs_whole(document());
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->versions.size(), doc.versions.size() - 1);
  EXPECT_EQ(history::local_history_validate_parent_graph(stored->versions, false), std::nullopt);
  const auto kept = std::ranges::find_if(stored->versions, [&](const LocalHistoryVersion& v) { return v.id == oldest; });
  ASSERT_NE(kept, stored->versions.end());
  EXPECT_EQ(kept->parent_ids, std::vector<std::string>{"side_root"});
}

// A history past the bound read from an older path, which meanwhile holds another
// document (another file's history in that shared place, or this file's without versions
// read): the save does not take that document's versions for the ones the loader left
// out; it is refused with a code of its own, nothing is written, and it stays pending.
TEST_F(HistoryPastLoadBoundTest, ASaveReadFromAnOlderPathHoldingAnotherDocumentNowIsRefused) {
  const std::string name = std::string(130, 'c') + ".dat";
  const auto [older, current] = paths_of(name);
  ASSERT_NE(older, current);
  const size_t count = kLocalHistoryMaxLoadedVersions + kLeftOut;
  struct Case {
    const char* name;
    std::function<LocalHistory(const LocalHistory&)> placed;  // from this file's document
  };
  const Case cases[] = {
      {"another file's history",
       [](const LocalHistory& doc) {
         LocalHistory other = seeded_history(10);
         other.file_name = "other.dat";
         for (LocalHistoryVersion& v : other.versions) {
           v.id = "other_" + v.id;
           v.snapshot_rel.clear();
           for (std::string& parent : v.parent_ids) parent = "other_" + parent;
         }
         (void)doc;
         return other;
       }},
      {"this file's, without a version read",
       [](const LocalHistory& doc) {
         LocalHistory fewer = doc;
         fewer.versions[4].parent_ids = {id_of(6)};
         fewer.versions.erase(fewer.versions.begin() + 5);
         return fewer;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHistory doc = seeded_at_older(name, older, count);
    auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(name));
    ASSERT_TRUE(history.ok()) << history.error().message;
    ASSERT_EQ(history->loaded_from(), older);
    ASSERT_TRUE(history->doc().loaded_at_bound);
    write_doc_at(older, c.placed(doc));
    const auto placed_size = fs::file_size(older);
    history->edit().versions.front().note = std::string("looked at");
    const auto config = history::load_history_storage_pools_config(root());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      auto committed = history->commit(config);
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().message, history::kLocalHistoryReadCopyChanged);
      EXPECT_FALSE(fs::exists(current));
      EXPECT_EQ(fs::file_size(older), placed_size);
    }
    std::error_code ignored;
    fs::remove_all(history_root(root()) / "local", ignored);
  }
}

// One write handle of a history past the bound read from an older path, committed twice
// (as a restore commits, then captures): the first commit writes it at the current path;
// the second, which removes a version, is compared with what the first wrote there, so
// the removed version is not written back from the stored versions.
TEST_F(HistoryPastLoadBoundTest, ASecondCommitOfAHandleReadFromAnOlderPathKeepsItsRemoval) {
  const std::string name = std::string(130, 'd') + ".dat";
  const auto [older, current] = paths_of(name);
  ASSERT_NE(older, current);
  const size_t count = kLocalHistoryMaxLoadedVersions + kLeftOut;
  LocalHistory doc = seeded_at_older(name, older, count);
  auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(name));
  ASSERT_TRUE(history.ok()) << history.error().message;
  ASSERT_EQ(history->loaded_from(), older);
  ASSERT_TRUE(history->doc().loaded_at_bound);
  const auto config = history::load_history_storage_pools_config(root());
  history->edit().versions.front().note = std::string("looked at");
  auto first = history->commit(config);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(fs::exists(current));
  // The second removes version 10, its child naming 10's parent instead.
  auto& versions = history->edit().versions;
  for (LocalHistoryVersion& v : versions) {
    if (v.id == id_of(9)) v.parent_ids = {id_of(11)};
  }
  erase_if(versions, [](const LocalHistoryVersion& v) { return v.id == id_of(10); });
  auto second = history->commit(config);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(std::ranges::count(second->removed_version_ids, id_of(10)), 1);
  const auto holds_removed = [](const LocalHistory& d) {
    return std::ranges::any_of(d.versions, [](const LocalHistoryVersion& v) { return v.id == id_of(10); });
  };
  auto whole = history::local_history_read_abs_whole(current);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_FALSE(holds_removed(*whole));
  EXPECT_EQ(whole->versions.size(), count - 1);
  EXPECT_EQ(history::local_history_validate_parent_graph(whole->versions, false), std::nullopt);
  fs::path loaded_from;
  auto fresh = history::local_history_load(root(), kDrive, name, loaded_from);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(loaded_from, current);
  EXPECT_FALSE(holds_removed(*fresh));
}

}  // namespace
}  // namespace kelvo::capture
