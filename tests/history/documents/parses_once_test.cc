// The history store's readers and writers of one file's history parse its document
// once per operation (the thread's parse counter), on a small history with real stored
// content, and still do what they did.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "history/branches/branch_head_cache.h"
#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/index/history_index_file.h"
#include "history/opened_copies/opened_copies.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/semantic_operation_lists.h"
#include "history/versions/version_annotation_edits.h"
#include "history/versions/version_delete.h"
#include "history/versions/version_meta_update.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// Fixture for the counting tests. It writes the history document straight to its place on disk and
// reads it back from there, so the checks look at what was stored rather than at what an operation
// answered.
class ParsesOnce : public testing::StoredVersionsTest {
 protected:
  // A picture, so loading its history has no text comparison to derive and write back; a test may
  // set file_ to another name before it writes.
  ParsesOnce() { file_ = "art/poster.png"; }

  // Worked out from file_ on each call, so changing file_ moves later reads and writes to the
  // other document.
  fs::path stored_path() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }
  // Writes the file's history as given: three versions with stored content, v3 the
  // newest, v2 annotated once; the active branch "main".
  void write_small_history() {
    // Newest first, as the timestamps 30000, 20000 and 10000 show; versions[1] below is therefore
    // v2.
    std::vector<LocalHistoryVersion> versions = {
        full_version("v3", 30000, "third"), full_version("v2", 20000, "second"), full_version("v1", 10000, "first")};
    // The note and tags repeat this annotation's text and tags, so deleting ann_1, v2's one
    // annotation, must leave the note empty as well.
    versions[1].annotations.push_back({"ann_1", 20000, "Sky", {"blue"}});
    versions[1].note = "Sky";
    versions[1].tags = {"blue"};
    LocalHistory doc = doc_of(versions);
    doc.active_branch_id = "main";
    testing::put(stored_path(), kit::to_json_pretty(doc));
    // The document was replaced without going through the store's own writers, so a head cached
    // for the previous one has to go; answered from the cache, a head step could count 0 parses
    // rather than 1.
    branch_head_cache_invalidate(drive_, file_);
  }
  // Reads the document from disk again, so it belongs outside the counted stretch of a test. A
  // failed read is recorded and gives an empty history, as ASSERT cannot be used in a function
  // that returns a value.
  LocalHistory stored() const {
    auto doc = local_history_read_abs(stored_path());
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? std::move(doc).value() : LocalHistory{};
  }
  LocalHistoryVersion stored_version(const std::string& id) const {
    // The loop binds to a member of the temporary history, which keeps that history alive until
    // the loop ends.
    for (const auto& v : stored().versions)
      if (v.id == id) return v;
    ADD_FAILURE() << "no stored version " << id;
    return {};
  }
  // The stored document file's identity and modification time.
  std::pair<ino_t, int64_t> file_stamp() const {
    struct stat st {};
    EXPECT_EQ(::lstat(stored_path().c_str(), &st), 0);
    // A file replaced by rename gets another inode and one rewritten in place gets a new
    // modification time, so the pair shows either kind of write. The seconds are widened before
    // multiplying: 2 s and 5 ns become 2000000005.
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  IoResult<LocalHistoryVersion> meta(VersionMetaUpdate update, const std::string& id = "v1") {
    return history_apply_version_meta(*state_, drive_, file_, id, update, config_);
  }
};

// Running and checking are apart because a check may read the document again, which would add to
// the count.
struct CoreStep {
  const char* what;
  // Runs the operation (its answer kept for `check`); counted.
  std::function<void()> run;
  // Checks what it did; not counted.
  std::function<void()> check;
};

TEST_F(ParsesOnce, EveryReaderAndWriterOfTheFilesHistoryParsesItOnce) {
  IoResult<LocalHistoryVersion> edited = failure(IoError::from_kind(IoErrorKind::other));
  IoStatus status;
  std::optional<std::string> text;
  IoResult<LocalHistory> view = failure(IoError::from_kind(IoErrorKind::other));
  std::pair<ino_t, int64_t> stamp;
  std::vector<OpenedCopyState> judged;
  const fs::path copies = data_.path() / "opened";
  auto expect_edited = [&] { ASSERT_TRUE(edited.ok()) << edited.error().message; };

  const std::vector<CoreStep> steps = {
      {"the history for use, nothing derived",
       [&] {
         // Taken before the load, so the check can tell that the file was not written; lstat
         // parses nothing and leaves the count alone.
         stamp = file_stamp();
         view = local_history_get(*state_, drive_, file_, {.backfill_from_index = true, .resolve_pool_refs = true});
       },
       [&] {
         ASSERT_TRUE(view.ok()) << view.error().message;
         EXPECT_EQ(view->versions.size(), 3u);
         EXPECT_EQ(file_stamp(), stamp) << "nothing is written";
       }},
      {"pin", [&] { edited = meta({.pinned = true}); },
       [&] {
         expect_edited();
         EXPECT_TRUE(stored_version("v1").pinned);
       }},
      {"note", [&] { edited = meta({.note = "Draft"}); },
       [&] {
         expect_edited();
         EXPECT_EQ(stored_version("v1").note, "Draft");
       }},
      {"tags", [&] { edited = meta({.tags = std::vector<std::string>{"print"}}); },
       [&] {
         expect_edited();
         EXPECT_EQ(stored_version("v1").tags, std::vector<std::string>{"print"});
       }},
      {"milestone", [&] { edited = meta({.is_milestone = true, .milestone_title = "Final"}); },
       [&] {
         expect_edited();
         EXPECT_EQ(stored_version("v1").milestone_title, "Final");
       }},
      {"annotation added",
       [&] { edited = history_annotation_append_core(*state_, drive_, file_, "v2", "Clouds", {}, config_); },
       [&] {
         expect_edited();
         EXPECT_EQ(stored_version("v2").annotations.size(), 2u);
       }},
      {"annotation deleted",
       [&] { edited = history_annotation_delete_core(*state_, drive_, file_, "v2", "ann_1", config_); },
       [&] {
         expect_edited();
         EXPECT_TRUE(stored_version("v2").annotations.empty());
         EXPECT_EQ(stored_version("v2").note, "");
       }},
      {"AI summary",
       [&] { edited = history_version_set_ai_summary(*state_, drive_, file_, "v3", "Brighter", config_); },
       [&] {
         expect_edited();
         EXPECT_EQ(stored_version("v3").ai_summary, "Brighter");
       }},
      {"active branch", [&] { text = history_active_branch_id(*state_, drive_, file_); },
       [&] { EXPECT_EQ(text, "main"); }},
      {"head of a known branch", [&] { text = branch_or_file_head(*state_, drive_, file_, "main"); },
       [&] { EXPECT_EQ(text, "v3"); }},
      {"head of an unknown branch: the file's newest version",
       [&] {
         branch_head_cache_invalidate(drive_, file_);
         text = branch_or_file_head(*state_, drive_, file_, "take/none");
       },
       [&] { EXPECT_EQ(text, "v3"); }},
      {"two opened copies of the file judged",
       [&] {
         fs::create_directories(copies);
         judged.clear();
         std::vector<fs::path> paths;
         for (const std::string id : {"v1", "v2"}) {
           const fs::path copy = copies / (id + ".png");
           // The same bytes as the stored content of v1 and v2, so both copies should be judged
           // unchanged although their times move by 5 s below.
           testing::put(copy, id == "v1" ? "first" : "second");
           ASSERT_TRUE(remember_opened_version_path(*state_, copy, drive_, file_, id).ok());
           // Touched since it was written: the judge compares the content.
           fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(5));
           paths.push_back(copy);
         }
         // One judge for both copies: they belong to the same file's history, and the expected
         // count of 1 for two answers holds only if that history is parsed once for both.
         const OpenedCopyJudge judge(*state_, opened_copies_load(data_.path()));
         for (const auto& path : paths) judged.push_back(judge.state_of(path));
       },
       [&] {
         EXPECT_EQ(judged, (std::vector<OpenedCopyState>{OpenedCopyState::unchanged, OpenedCopyState::unchanged}));
       }},
      {"version deleted", [&] { status = history_delete_version_core(*state_, drive_, file_, "v1"); },
       [&] {
         ASSERT_TRUE(status.ok()) << status.error().message;
         EXPECT_EQ(stored().versions.size(), 2u);
       }},
  };
  for (const CoreStep& step : steps) {
    SCOPED_TRACE(step.what);
    // Each step starts from the same three versions, so none sees what an earlier one edited, and
    // v1 is there again after a deletion.
    write_small_history();
    // The counter covers the whole thread, so the step's own parses are the difference; it is read
    // after the history is written and compared before check reads the document.
    const uint64_t before = local_history_parses_on_this_thread();
    step.run();
    EXPECT_EQ(local_history_parses_on_this_thread() - before, 1u);
    step.check();
  }
}

// What loading a history for use derives goes into the stored document in one save,
// and the load still parses the document once.
struct DerivedCase {
  const char* what;
  std::string file;
  bool index_lists_another_version;
  bool written;
};

TEST_F(ParsesOnce, TheHistoryForUseWritesWhatItDerivesBackWithoutReadingAgain) {
  const std::vector<DerivedCase> cases = {
      {"a picture's history: nothing derived", "art/poster.png", false, false},
      {"a version only the index lists", "art/poster.png", true, true},
      {"a text file's comparisons", "notes/plan.md", false, true},
  };
  for (const DerivedCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before anything is written, as stored_path() depends on it.
    file_ = c.file;
    const bool text = c.file.ends_with(".md");
    // For the text file, v2 adds the line "two" to v1's text, and the document is stored without
    // the comparison, which the load then has to derive.
    testing::put(stored_path(), kit::to_json_pretty(doc_of({full_version("v2", 20000, text ? "one\ntwo\n" : "b"),
                                                            full_version("v1", 10000, text ? "one\n" : "a")})));
    HistoryIndex index = history_index_default(1);
    if (c.index_lists_another_version) {
      RecentFileItem item;
      item.id = "v9";
      item.drive_id = drive_;
      item.file_name = file_;
      item.reason = "saved";
      item.timestamp_ms = 30000;
      index.recent.push_back(item);
    }
    // Written in every case, so an index without the item replaces the one from the case before.
    ASSERT_TRUE(history_index_json_write(data_.path(), index).ok());
    const std::string before_text = testing::slurp(stored_path());

    const uint64_t before = local_history_parses_on_this_thread();
    auto got = local_history_get(*state_, drive_, file_, {.backfill_from_index = true, .resolve_pool_refs = true});
    EXPECT_EQ(local_history_parses_on_this_thread() - before, 1u);
    ASSERT_TRUE(got.ok()) << got.error().message;

    EXPECT_EQ(testing::slurp(stored_path()) != before_text, c.written);
    const LocalHistory saved = stored();
    // v1 and v2, and v9 where the index listed it.
    EXPECT_EQ(saved.versions.size(), c.index_lists_another_version ? 3u : 2u);
    if (text) {
      // Only v2 has an older version to be compared with; v1 is the first.
      for (const auto& v : saved.versions)
        if (v.id == "v2") {
          EXPECT_FALSE(ops_lack_text_compare_change(v.semantic_operations));
        }
    }
    EXPECT_EQ(got->versions.size(), saved.versions.size());
  }
}

}  // namespace
}  // namespace kelvo::history
