// Adding and deleting annotations and storing AI summaries on real history documents
// under a temporary data root, with a wall clock the test sets; and an edit of a
// version whose history copy lies in a secondary storage pool.
#include "history/versions/version_annotation_edits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "base/random_uuid.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/version_annotations.h"
#include "history/versions/version_edits_fixture.h"
#include "history/versions/version_meta_update.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Annotations are appended and deleted, and AI summaries stored, through the core functions, after
// which both the returned version and the one read back from disk are checked. The note, summary
// and tags of a version are derived from its annotations, so most tests change the list and look
// at those three fields. The wrappers here fix the drive and file and pass no storage pool
// configuration; the pool test at the end calls the core functions itself. A test stores its
// document first and, where times matter, sets the clock before each append.
class AnnotationEdits : public testing::VersionEditsTest {
 protected:
  IoResult<LocalHistoryVersion> append(const std::string& id, const std::string& note,
                                       const std::vector<std::string>& tags) {
    return history_annotation_append_core(*state_, drive_, file_, id, note, tags, std::nullopt);
  }
  IoResult<LocalHistoryVersion> remove(const std::string& id, const std::string& annotation_id) {
    return history_annotation_delete_core(*state_, drive_, file_, id, annotation_id, std::nullopt);
  }
};

// An id is "ann_" followed by a version 4 UUID, 4 + 36 = 40 characters. The length is asserted
// first because substr(4) throws on a string shorter than 4. A failed assertion leaves only this
// helper, and the calling test goes on.
void expect_fresh_annotation_id(const std::string& id) {
  ASSERT_EQ(id.size(), 40u) << id;
  EXPECT_EQ(id.substr(0, 4), "ann_");
  EXPECT_TRUE(is_uuid_v4(id.substr(4))) << id;
}

// Every refusal, in the order the checks run, leaves the stored bytes as they were.
TEST_F(AnnotationEdits, RefusalsComeInTheirOrderAndWriteNothing) {
  // The version already has an annotation with matching note and tags, so a refused edit that
  // still rewrote or recomputed something would show in the bytes.
  LocalHistoryVersion v = edit_version("v1", 1000);
  v.annotations = {annotation("ann_1", 10, "kept", {"t"})};
  v.note = "kept";
  v.tags = {"t"};
  store_raw({v});
  // Taken once, after storing, and compared after every case, so the cases share one document and
  // none may change it.
  const std::string before = slurp(doc_path());

  struct Case {
    const char* name;
    std::function<IoResult<LocalHistoryVersion>()> run;
    const char* code;
    IoErrorKind kind;
  };
  // Cases with two faults show which check comes first in an append. A file without history is
  // reported before blank input, and blank input before a missing version. Version ids are
  // compared exactly, so " v1" is not found. An empty AI summary gives invalid_input, whereas
  // blank annotation input gives invalid_data.
  const std::vector<Case> cases = {
      {"append, blank note and blank tags", [&] { return append("v1", "  ", {" ", ""}); }, "invalid_data",
       IoErrorKind::invalid_data},
      {"append to a missing version, blank input", [&] { return append("nope", "", {}); }, "invalid_data",
       IoErrorKind::invalid_data},
      {"append to a missing version", [&] { return append("nope", "n", {}); }, "version_not_found",
       IoErrorKind::not_found},
      {"append to a version id that differs by a space", [&] { return append(" v1", "n", {}); },
       "version_not_found", IoErrorKind::not_found},
      {"append to a file without history, blank input",
       [&] { return history_annotation_append_core(*state_, drive_, "other.psd", "v1", "", {}, std::nullopt); },
       "path_not_found", IoErrorKind::not_found},
      {"delete a blank annotation id", [&] { return remove("v1", "  "); }, "invalid_data", IoErrorKind::invalid_data},
      {"delete an annotation the version lacks", [&] { return remove("v1", "ann_2"); }, "version_not_found",
       IoErrorKind::not_found},
      {"delete on a missing version", [&] { return remove("nope", "ann_1"); }, "version_not_found",
       IoErrorKind::not_found},
      {"AI summary of spaces",
       [&] { return history_version_set_ai_summary(*state_, drive_, file_, "v1", " \t ", std::nullopt); },
       "invalid_input", IoErrorKind::invalid_input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    // Stops the test here, since reading the error of a successful result below would make no
    // sense.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.code);
    EXPECT_EQ(result.error().kind, c.kind);
    // The code derived from the error must agree with its message.
    EXPECT_EQ(io_error_code(result.error()), c.code);
    EXPECT_EQ(slurp(doc_path()), before);
  }
}

// A later note wins; tags are the union, the earlier annotation's first, trimmed and
// taken once; a tag-only annotation leaves the note to the others.
TEST_F(AnnotationEdits, AppendedAnnotationsDeriveNoteSummaryAndTheUnionOfTags) {
  store_raw({edit_version("v1", 1000)});
  // The clock supplies created_at, and the order of those times decides which note is the newest,
  // so it moves forward before each append.
  clock_->set_wall_ms(5000);
  // Tags are trimmed before repeats are looked for: " a " and "a" become one tag, the blank one is
  // dropped, and "a", "b" remain.
  auto first = append("v1", "  first note ", {" a ", "b", "a", " "});
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->note, "first note");
  EXPECT_EQ(first->tags, (std::vector<std::string>{"a", "b"}));

  clock_->set_wall_ms(6000);
  // "b" is already there from the first annotation, so only "c" is new and it goes to the end. The
  // union keeps first appearances and is not sorted.
  auto second = append("v1", "second note", {"c", "b"});
  ASSERT_TRUE(second.ok()) << second.error().message;
  clock_->set_wall_ms(7000);
  // An empty note is accepted because a tag is given; blank input is refused only when both are
  // blank.
  auto tag_only = append("v1", "", {"d"});
  ASSERT_TRUE(tag_only.ok()) << tag_only.error().message;

  // The returned version and the stored one must agree, so the same checks run on both.
  for (const LocalHistoryVersion& v : {*tag_only, stored_version("v1")}) {
    EXPECT_EQ(v.note, "second note");
    EXPECT_EQ(v.summary, "second note");
    EXPECT_EQ(v.tags, (std::vector<std::string>{"a", "b", "c", "d"}));
    ASSERT_EQ(v.annotations.size(), 3u);
    // Earlier annotations keep their own time, note and tags; an append does not rewrite them.
    EXPECT_EQ(v.annotations[0].created_at, 5000u);
    EXPECT_EQ(v.annotations[0].note, "first note");
    EXPECT_EQ(v.annotations[0].tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(v.annotations[1].created_at, 6000u);
    EXPECT_EQ(v.annotations[2].created_at, 7000u);
    // The newest annotation has no note, which is why the version still shows "second note" from
    // the one before it.
    EXPECT_EQ(v.annotations[2].note, "");
    for (const auto& a : v.annotations) expect_fresh_annotation_id(a.id);
  }
  EXPECT_NE(tag_only->annotations[0].id, tag_only->annotations[1].id);
}

// Annotations of equal time are ordered by id: the one whose id sorts later supplies
// the note, whatever order the document stored them in.
TEST_F(AnnotationEdits, EqualTimesAreOrderedByIdAndTheLaterIdSuppliesTheNote) {
  LocalHistoryVersion v = edit_version("v1", 1000);
  // The list is stored newest first and with "ann_b" ahead of "ann_a", the reverse of the order
  // expected later, so keeping the stored order would fail the test.
  v.annotations = {annotation("ann_c", 900, "C"), annotation("ann_b", 500, "B", {"b"}),
                   annotation("ann_a", 500, "A", {"a"})};
  store_raw({v});

  // Deleting the annotation of time 900 leaves the two of time 500 and makes the derived fields be
  // computed again, with the tie now deciding the note.
  auto result = remove("v1", "ann_c");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->note, "B");
  EXPECT_EQ(result->summary, "B");
  // The tags follow the sorted annotations as well: "a" from ann_a comes before "b" from ann_b.
  EXPECT_EQ(result->tags, (std::vector<std::string>{"a", "b"}));
  const LocalHistoryVersion saved = stored_version("v1");
  ASSERT_EQ(saved.annotations.size(), 2u);
  // The sorted order is written to the document, not just used for deriving the note.
  EXPECT_EQ(saved.annotations[0].id, "ann_a");
  EXPECT_EQ(saved.annotations[1].id, "ann_b");
  EXPECT_EQ(saved.note, "B");
}

// Derived fields must not outlive their source. Without annotations the note is empty text, the
// tags are an empty list and the summary is absent rather than empty.
TEST_F(AnnotationEdits, DeletingTheOnlyAnnotationClearsNoteTagsAndSummary) {
  LocalHistoryVersion v = edit_version("v1", 1000);
  v.annotations = {annotation("ann_1", 10, "gone", {"t"})};
  v.note = "gone";
  v.tags = {"t"};
  v.summary = "gone";
  store_raw({v});

  // The annotation id is trimmed before the search, unlike the version id, where a single extra
  // space means not found.
  auto result = remove("v1", "  ann_1 ");
  ASSERT_TRUE(result.ok()) << result.error().message;
  for (const LocalHistoryVersion& got : {*result, stored_version("v1")}) {
    EXPECT_TRUE(got.annotations.empty());
    EXPECT_EQ(got.note, "");
    EXPECT_TRUE(got.tags.empty());
    EXPECT_FALSE(got.summary.has_value());
  }
}

// The read-modify-write holds the file's stripe: annotations appended at once from
// several threads all survive.
TEST_F(AnnotationEdits, ConcurrentAppendsLoseNoAnnotation) {
  store_raw({edit_version("v1", 1000)});
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  // Each thread writes its own element. With std::vector<bool> the elements would share bytes and
  // these writes would be a data race; separate ints are not.
  std::vector<int> ok(kWriters, 0);
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, i] { ok[i] = append("v1", "note " + std::to_string(i), {}).ok(); });
  }
  // Joining comes before reading the results and the document, so all writes are finished by then.
  for (auto& t : writers) t.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(ok[i]) << i;
  // Two writers that read the same document and then wrote in turn would lose one annotation, and
  // the count would fall below six.
  EXPECT_EQ(stored_version("v1").annotations.size(), static_cast<size_t>(kWriters));
}

// A note from before annotations is folded into a legacy annotation first, so both
// notes survive; deleting the legacy id removes the old note only.
TEST_F(AnnotationEdits, ALegacyNoteIsFoldedBeforeAppendingAndCanBeDeletedByItsId) {
  LocalHistoryVersion v = edit_version("v1", 1000);
  // The note and tags are set without any annotation, the form that triggers the folding. The
  // blanks around the note and the blank tag show that both are tidied on the way.
  v.note = " old note ";
  v.tags = {"legacy", " "};
  store_raw({v});
  clock_->set_wall_ms(9000);

  auto appended = append("v1", "new note", {"fresh"});
  ASSERT_TRUE(appended.ok()) << appended.error().message;
  ASSERT_EQ(appended->annotations.size(), 2u);
  // The legacy id is "ann_legacy_" and the version id, so it can be known beforehand. Its time is
  // the version's own 1000, which puts it before the new annotation of 9000 and lets the new note
  // win.
  EXPECT_EQ(appended->annotations[0], annotation("ann_legacy_v1", 1000, "old note", {"legacy"}));
  EXPECT_EQ(appended->annotations[1].note, "new note");
  EXPECT_EQ(appended->annotations[1].created_at, 9000u);
  EXPECT_EQ(appended->note, "new note");
  // The legacy tag comes first because its annotation is the older one.
  EXPECT_EQ(appended->tags, (std::vector<std::string>{"legacy", "fresh"}));
  // The folded annotation is saved with the new one, which is what lets the next call delete it by
  // id.
  EXPECT_EQ(stored_version("v1").annotations, appended->annotations);

  auto removed = remove("v1", "ann_legacy_v1");
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  const LocalHistoryVersion saved = stored_version("v1");
  ASSERT_EQ(saved.annotations.size(), 1u);
  EXPECT_EQ(saved.annotations[0].note, "new note");
  EXPECT_EQ(saved.note, "new note");
  // The tag "legacy" goes with its annotation. Had the old note and tags not been moved into the
  // list, they would have been left behind or folded in again.
  EXPECT_EQ(saved.tags, (std::vector<std::string>{"fresh"}));
}

// The AI summary is a field apart from the derived summary: storing it trims the text and replaces
// the old value, but does not touch the note or the annotations' summary.
TEST_F(AnnotationEdits, AnAiSummaryIsStoredTrimmedReplacesTheOldOneAndLeavesTheSummary) {
  LocalHistoryVersion v = edit_version("v1", 1000);
  v.annotations = {annotation("ann_1", 10, "the note")};
  v.note = "the note";
  v.summary = "the note";
  v.ai_summary = "older AI text";
  // The second version is there to show that the edit reaches only the one named.
  store_raw({v, edit_version("v0", 500)});

  auto result = history_version_set_ai_summary(*state_, drive_, file_, "v1", "  Colour pass on the logo. ", std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().message;
  for (const LocalHistoryVersion& got : {*result, stored_version("v1")}) {
    EXPECT_EQ(got.ai_summary, "Colour pass on the logo.");
    EXPECT_EQ(got.summary, "the note");
    EXPECT_EQ(got.note, "the note");
  }
  EXPECT_FALSE(stored_version("v0").ai_summary.has_value());
}

// The version lives only in the copy of a secondary pool: every edit lands in that
// copy, the primary document (holding another version) keeps its bytes, and the
// version's snapshot in the pool stays.
using PooledVersionEdits = testing::StoredVersionsTest;

// The edit has to find which copy of the document holds the version and write back to that one.
// Writing to the primary instead would either fail to find the version or duplicate it there.
TEST_F(PooledVersionEdits, EditsOfAVersionInASecondaryPoolAreWrittenToThatCopy) {
  const std::string rel = local_history_rel_path(drive_, file_);
  // Both copies have the same relative path and differ only in the root they lie under.
  const fs::path primary_doc = in_root(primary(), rel);
  const fs::path pool_doc = in_root(pool(), rel);
  testing::put(primary_doc, kit::to_json_pretty(doc_of({full_version("v_main", 2000, "main bytes")})));
  LocalHistoryVersion pooled = full_version("v_pool", 1000, "pool bytes", pool());
  pooled.storage_pool_id = "pool_a";
  testing::put(pool_doc, kit::to_json_pretty(doc_of({pooled})));
  const std::string primary_before = testing::slurp(primary_doc);
  // Only the document should change, so the snapshot's path is remembered to check its bytes at
  // the end.
  const fs::path pool_snapshot = in_root(pool(), pooled.snapshot_rel);

  // Reads the pool's document from disk on each call, so the checks see what was saved and not
  // what an edit returned. It uses EXPECT and ADD_FAILURE because the ASSERT macros can only be
  // used in functions returning void.
  const auto pool_version = [&]() -> LocalHistoryVersion {
    auto doc = local_history_read_abs(pool_doc);
    EXPECT_TRUE(doc.ok());
    if (doc.ok()) {
      for (const auto& v : doc->versions) {
        if (v.id == "v_pool") return v;
      }
    }
    ADD_FAILURE() << "v_pool is gone from the pool's copy";
    return {};
  };

  auto appended = history_annotation_append_core(*state_, drive_, file_, "v_pool", "pool note", {"p"}, config_);
  ASSERT_TRUE(appended.ok()) << appended.error().message;
  EXPECT_EQ(pool_version().note, "pool note");

  // Only the pin is given in this update. The edit goes through another function than the
  // annotations but must choose the same copy.
  VersionMetaUpdate pin;
  pin.pinned = true;
  auto pinned = history_apply_version_meta(*state_, drive_, file_, "v_pool", pin, config_);
  ASSERT_TRUE(pinned.ok()) << pinned.error().message;
  EXPECT_TRUE(pool_version().pinned);

  // No pool configuration is passed here, yet the edit must still land in the pool's copy.
  auto summarised = history_version_set_ai_summary(*state_, drive_, file_, "v_pool", "AI text", std::nullopt);
  ASSERT_TRUE(summarised.ok()) << summarised.error().message;
  EXPECT_EQ(pool_version().ai_summary, "AI text");

  // The only annotation is the one appended above, so its generated id is taken from that result.
  // Deleting it brings the list and note back to empty.
  auto removed = history_annotation_delete_core(*state_, drive_, file_, "v_pool", appended->annotations.back().id,
                                                config_);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_TRUE(pool_version().annotations.empty());
  EXPECT_EQ(pool_version().note, "");

  // Compared after all four edits, so a write to the primary by any one of them would show.
  EXPECT_EQ(testing::slurp(primary_doc), primary_before);
  EXPECT_TRUE(fs::exists(pool_snapshot));
  EXPECT_EQ(testing::slurp(pool_snapshot), "pool bytes");
}

}  // namespace
}  // namespace kelvo::history
