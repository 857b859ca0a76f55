// The files' facts the archive keeps beside their rows (their previews' frame, their
// branch types), written by every way the archive follows the documents, and the
// drill-down that answers from them: the same rows as from the documents, with no
// document read where the archive can answer and the documents read where it cannot.
#include "archive/archive_file_facts.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_repair.h"
#include "archive/archive_version_queries.h"
#include "archive/catalog_rebuild.h"
#include "archive/history_sync.h"
#include "archive/pending_ledger.h"
#include "archive_sync_fixture.h"
#include "history/documents/document_load.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::archive {
namespace {

// 2025-03-09 00:00:00 UTC.
constexpr uint64_t kDay0Ms = 1741478400000;
constexpr const char* kDrive = "drive_local_1";

// Changes documents through the history code and reads back what the archive stored, so the two
// sides can be compared. The helpers that open a session let it go on return, which leaves the
// archive's lock free for the next save.
class ArchiveFileFactsTest : public kelvo::testing::ArchiveSyncTest {
 protected:
  // The versions `ids` of a file, a minute apart from `first_ms`, on `branch` (none: main).
  static std::vector<history::LocalHistoryVersion> versions(const std::vector<std::string>& ids, uint64_t first_ms,
                                                            std::optional<std::string> branch = std::nullopt) {
    std::vector<history::LocalHistoryVersion> out;
    for (const auto& id : ids) {
      // The offset uses the size before the push: from `kDay0Ms`, {"a1", "a2"} get 1741478400000
      // and 1741478460000.
      auto v = make_version(id, first_ms + out.size() * 60000);
      v.branch_id = branch;
      out.push_back(std::move(v));
    }
    return out;
  }
  static history::LocalHistoryBranch branch(std::string id, std::string type) {
    history::LocalHistoryBranch b;
    b.branch_id = std::move(id);
    b.branch_type = std::move(type);
    return b;
  }

  // One save of the file through its history handle: the archive hears what changed.
  void commit(const std::string& file, const std::function<void(history::LocalHistory&)>& change) {
    // The change is made in place on the handle's document and takes effect at `commit`. A failed
    // ASSERT in here leaves this helper, not the calling test.
    auto handle = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(file));
    ASSERT_TRUE(handle.ok()) << handle.error().message;
    change(handle->edit());
    auto saved = handle->commit(history::HistoryStoragePoolsConfig{});
    ASSERT_TRUE(saved.ok()) << saved.error().message;
  }
  history::LocalHistory on_disk(const std::string& file) {
    auto doc = history::local_history_load(root(), kDrive, file);
    EXPECT_TRUE(doc.ok());
    // A failed load is recorded and yields an empty history, so the caller can go on to its
    // comparison without dereferencing an error.
    return doc.ok() ? *doc : history::LocalHistory{};
  }
  // `nullopt` means that the archive holds no facts for the file. It is also returned when the
  // session or the read fails, but then the test has already been marked as failed.
  std::optional<ArchiveFileFacts> stored_facts(const std::string& file) {
    auto session = open_archive_session(*state_);
    EXPECT_TRUE(session.ok());
    if (!session.ok()) return std::nullopt;
    auto facts = timeline_archive_read_file_facts(session->conn, kDrive, file);
    EXPECT_TRUE(facts.ok());
    return facts.ok() ? *facts : std::nullopt;
  }
  void set_incomplete(bool incomplete) {
    auto session = open_archive_session(*state_);
    ASSERT_TRUE(session.ok());
    if (incomplete) {
      ASSERT_TRUE(timeline_archive_mark_incomplete(session->conn).ok());
    } else {
      // Deleting the mark makes the archive count as complete again without a rebuild, which is
      // enough here because its rows were never touched.
      ASSERT_TRUE(sqlite_exec(session->conn.handle(), "DELETE FROM timeline_meta WHERE key = 'rebuild_incomplete'").ok());
    }
  }
};

// The steps are cumulative and their order matters: each changes the document the previous one
// left. After each, the stored facts must equal those computed from the document on disk,
// whichever route the save took.
TEST_F(ArchiveFileFactsTest, TheFactsFollowEverySaveOfTheDocument) {
  const struct {
    const char* step;
    std::function<void()> save;
  } steps[] = {
      {"the first save", [&] { commit("a.psd", [](auto& doc) { doc.versions = versions({"a1", "a2"}, kDay0Ms); }); }},
      {"a branch added, no version changed",
       [&] { commit("a.psd", [](auto& doc) { doc.branches.push_back(branch("idea", "take")); }); }},
      {"its type changed", [&] {
         commit("a.psd", [](auto& doc) {
           for (auto& b : doc.branches) {
             if (b.branch_id == "idea") b.branch_type = "experiment";
           }
         });
       }},
      {"the frame recorded", [&] {
         commit("a.psd", [](auto& doc) {
           doc.thumb_frame_w = 1500;
           doc.thumb_frame_h = 1000;
         });
       }},
      {"a version added on the branch",
       [&] { commit("a.psd", [](auto& doc) { doc.versions.push_back(versions({"a3"}, kDay0Ms + 900000, "idea")[0]); }); }},
      {"a whole save", [&] {
         // This save passes the document to the persist call directly, without a history handle.
         // The branch id is padded on purpose: " Idea2 " has to appear in the facts as "Idea2".
         auto doc = on_disk("a.psd");
         doc.branches.push_back(branch(" Idea2 ", "take"));
         ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(kDrive, "a.psd"), doc,
                                                    history::HistoryStoragePoolsConfig{})
                         .ok());
       }},
      {"a batch's sync", [&] {
         // The archive is told first, from the before and after pair, and the document is written
         // afterwards so that the loop compares against the same content. Just the frame's width
         // changes, from 1500 to 640; the height stays 1000.
         auto before = on_disk("a.psd");
         auto after = before;
         after.thumb_frame_w = 640;
         const auto changes = history::history_document_changes(before, after);
         ASSERT_TRUE(timeline_archive_sync_files_changes(*state_, {{&after, &changes}}).ok());
         auto abs = resolve_data_path(root(), history::local_history_rel_path(kDrive, "a.psd"));
         ASSERT_TRUE(abs.ok());
         write_doc_at(*abs, after);
       }},
  };
  for (const auto& step : steps) {
    step.save();
    const auto facts = stored_facts("a.psd");
    ASSERT_TRUE(facts.has_value()) << step.step;
    EXPECT_EQ(*facts, archive_file_facts_of(on_disk("a.psd"))) << step.step;
  }
  // The final map gathers the steps: "idea" carries its changed type, "Idea2" is trimmed but keeps
  // its capital, and "main" is present although no step adds it.
  EXPECT_EQ(stored_facts("a.psd")->branch_types,
            (std::map<std::string, std::string>{{"main", "main"}, {"idea", "experiment"}, {"Idea2", "take"}}));

  // The file's row goes, and its facts with it.
  commit("a.psd", [](auto& doc) { doc.versions.clear(); });
  // Clearing the versions takes the file's row away. Counting the whole facts table also catches
  // an entry that the lookup by drive and file name would miss.
  EXPECT_FALSE(stored_facts("a.psd").has_value());
  EXPECT_EQ(archive_int("SELECT COUNT(*) FROM timeline_file_facts"), 0);
}

TEST_F(ArchiveFileFactsTest, TheRebuildWritesEachFilesFactsUnlessItMetTheFileTwice) {
  auto one = make_doc(kDrive, "one.psd", versions({"o1"}, kDay0Ms));
  one.branches.push_back(branch("idea", "take"));
  one.thumb_frame_w = 800;
  one.thumb_frame_h = 600;
  write_doc(one);
  const auto two = make_doc(kDrive, "two.psd", versions({"t1"}, kDay0Ms));
  write_doc(two);
  // Puts a second copy of two.psd's document in a recovery backup folder, so the rebuild meets
  // that file twice. It then stores no facts for it, even though the copies are identical, and the
  // drill-down has to turn to the document.
  write_doc_at(root() / "History.recovery_backup.1" / "local" / history::drive_path_segment(kDrive) /
                   history::sanitize_file_path_segment("two.psd") / "history.json",
               two);

  auto rebuilt = archive_catalog_rebuild(*state_);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  ASSERT_TRUE(stored_facts("one.psd").has_value());
  EXPECT_EQ(*stored_facts("one.psd"), archive_file_facts_of(on_disk("one.psd")));
  // Checks one literal value, so the comparison above cannot pass merely because both sides are
  // empty.
  EXPECT_EQ(stored_facts("one.psd")->thumb_frame_w, 800u);
  EXPECT_FALSE(stored_facts("two.psd").has_value());
}

// Three files of one day: "a" and "b" type their branches "take" although the ids read
// as experiments; "c" leaves its branch's type to its id. The rows are the same whether
// the archive answers or the documents do.
TEST_F(ArchiveFileFactsTest, TheDrillDownReadsADocumentOnlyForAFileTheArchiveCannotAnswerFor) {
  for (const char* file : {"a.psd", "b.psd", "c.psd"}) {
    const std::string stem(file, 1);
    commit(file, [&](auto& doc) {
      // The files start one second apart and their own versions one minute apart: a1, b1, c1 at 0,
      // 1 and 2 s, then a2, b2, c2 at 60, 61 and 62 s. Newest first, that is the order in
      // `expected`.
      doc.versions = versions({stem + "1", stem + "2"}, kDay0Ms + (file[0] - 'a') * 1000, "idea_" + stem);
      // "idea_c" gets no branch entry, so its type has to be derived from the id, giving
      // "experiment"; the explicit "take" of the other two must win over what their ids suggest.
      if (stem != "c") doc.branches.push_back(branch("idea_" + stem, "take"));
    });
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"c2", "experiment"}, {"b2", "take"}, {"a2", "take"}, {"c1", "experiment"}, {"b1", "take"}, {"a1", "take"}};

  // Each case spoils one thing the archive needs for its answer, and `undo` restores it so that
  // the cases stay independent. `parses` is the cost expected: an incomplete archive sends all
  // three files to their documents, while a pending file or missing facts sends just the one
  // concerned.
  const struct {
    const char* how;
    std::function<void()> arrange, undo;
    uint64_t parses;
  } cases[] = {
      {"the archive answers", [] {}, [] {}, 0},
      {"the archive is incomplete", [&] { set_incomplete(true); }, [&] { set_incomplete(false); }, 3},
      {"b waits in the pending ledger", [&] { timeline_archive_pending_add(root(), kDrive, "b.psd"); },
       [&] { timeline_archive_clear_pending(root(), kDrive, "b.psd"); }, 1},
      {"the archive holds no facts of c",
       [&] {
         auto session = open_archive_session(*state_);
         ASSERT_TRUE(session.ok());
         // Drops the facts of c.psd but leaves its version rows, so the file is still found for
         // the day while its branch type cannot be answered. The undo syncs the document again,
         // which writes the facts back.
         ASSERT_TRUE(timeline_archive_forget_file_facts(session->conn, kDrive, "c.psd").ok());
       },
       [&] { ASSERT_TRUE(timeline_archive_sync_file_history(*state_, on_disk("c.psd")).ok()); }, 1},
  };
  for (const auto& c : cases) {
    c.arrange();
    // The counter is a running total for this thread, so the difference is what counts. It is
    // taken before `undo`, because the last case's undo loads a document itself.
    const uint64_t before = history::local_history_parses_on_this_thread();
    auto rows = timeline_archive_drill_day_versions(*state_, "2025-03-09", nullptr);
    const uint64_t parses = history::local_history_parses_on_this_thread() - before;
    c.undo();
    ASSERT_TRUE(rows.ok()) << c.how << ": " << rows.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& row : *rows) got.emplace_back(row.version_id, row.branch_type.value_or("<none>"));
    EXPECT_EQ(got, expected) << c.how;
    EXPECT_EQ(parses, c.parses) << c.how;
  }
}

}  // namespace
}  // namespace kelvo::archive
