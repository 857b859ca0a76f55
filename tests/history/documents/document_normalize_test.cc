// Normalising history documents: fixtures in, golden JSON out.
#include "history/documents/document_normalize.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/record_kit/record_io.h"
#include "base/json_object_list.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "history/documents/document_paths.h"
#include "history/records/semantic_operations.h"
#include "history/versions/adapter_hint_summary.h"
#include "history/versions/version_annotations.h"

namespace kelvo::history {
namespace {

// A read error is recorded as a non-fatal failure and an empty LocalHistory comes back, so the
// caller goes on with a valid object and the parser's message stays in the output instead of a
// failed result being dereferenced.
LocalHistory parse(const std::string& json) {
  auto doc = kit::read_json_text<LocalHistory>(json);
  EXPECT_TRUE(doc.ok()) << doc.error();
  return doc.ok() ? *doc : LocalHistory{};
}

// A stored version; `extra` adds keys, or replaces the snapshotRel.
std::string version(const std::string& id, int ts, const std::string& extra = "") {
  // The default path is left out as soon as `extra` contains the word, so the object never gets
  // the key twice. This is a plain substring search: an `extra` with the word inside a note would
  // lose the default too.
  const std::string snapshot = extra.find("snapshotRel") == std::string::npos ? R"(,"snapshotRel":"s")" : "";
  return R"({"id":")" + id + R"(","timestampMs":)" + std::to_string(ts) + R"(,"reason":"saved","sizeBytes":1)" +
         snapshot + extra + "}";
}

// `extra` lands between fileName and versions, so it must be empty or start with a comma.
// `versions` is the bare comma-joined list without brackets; an empty string gives an empty array.
std::string document(const std::string& extra, const std::string& versions) {
  return R"({"v":1,"driveId":"d","fileName":"a.bin")" + extra + R"(,"versions":[)" + versions + "]}";
}

// Comparing the compact text pins more than the values: the key order, which defaults are written
// out ("pinned":false and "note":"" appear though no input has them) and which absent fields leave
// no key, such as summary.
TEST(LocalHistoryNormalize, GoldenDocuments) {
  struct Case {
    std::string name, in, want;
  };
  // The head of a branch follows the times. In the repeated-id case e1 counts with its first time,
  // 10, so e3 at 20 becomes the head; with the later 90, e1 would have stayed. In the last case
  // the stored head e5 counts with 60 and holds against e2 at 20; with its second time, 5, it
  // would lose. A branch without versions of its own, like main in the second case, still gets a
  // base and a head. Wanted branches come out in byte order, so "Main" stands before "main".
  const Case cases[] = {
      {"empty document gets main",
       document("", ""),
       R"({"v":1,"driveId":"d","fileName":"a.bin","activeBranchId":"main",)"
       R"("branches":[{"branchId":"main","branchType":"main"}],"versions":[]})"},
      {"branch table rebuilt from the versions",
       document("", version("e2", 20, R"(,"branchId":"take/x","parentIds":["e1"])") + "," +
                        version("e1", 10, R"(,"branchId":"take/x")")),
       R"({"v":1,"driveId":"d","fileName":"a.bin","activeBranchId":"main","branches":[)"
       R"({"branchId":"main","branchType":"main","baseVersionId":"e2","headVersionId":"e2"},)"
       R"({"branchId":"take/x","branchType":"take","baseVersionId":"e1","headVersionId":"e2"}],"versions":[)"
       R"({"id":"e2","timestampMs":20,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("parentIds":["e1"],"branchId":"take/x","commitKind":"snapshot","semanticMode":"none","isMilestone":false},)"
       R"({"id":"e1","timestampMs":10,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"take/x","commitKind":"snapshot","semanticMode":"none","isMilestone":false}]})"},
      {"stored branches trimmed, a later duplicate wins, a newer stored head stays, active repaired",
       document(R"(,"activeBranchId":"gone","branches":[)"
                R"({"branchId":"exp","branchType":"experiment","title":"first"},)"
                R"({"branchId":"exp ","branchType":" ","title":"second","headVersionId":"e9"},)"
                R"({"branchId":"  ","branchType":"main"}])",
                version("e1", 10, R"(,"branchId":"exp")") + "," + version("e9", 90)),
       R"({"v":1,"driveId":"d","fileName":"a.bin","activeBranchId":"main","branches":[)"
       R"({"branchId":"exp","branchType":"experiment","baseVersionId":"e1","headVersionId":"e9","title":"second"},)"
       R"({"branchId":"main","branchType":"main","baseVersionId":"e9","headVersionId":"e9"}],"versions":[)"
       R"({"id":"e1","timestampMs":10,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"exp","commitKind":"snapshot","semanticMode":"none","isMilestone":false},)"
       R"({"id":"e9","timestampMs":90,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"main","commitKind":"snapshot","semanticMode":"none","isMilestone":false}]})"},
      {"active ' main ' resolves to the first main-like branch in byte order",
       document(R"(,"activeBranchId":" main ")", version("e1", 10, R"(,"branchId":"Main")")),
       R"({"v":1,"driveId":"d","fileName":"a.bin","activeBranchId":"Main","branches":[)"
       R"({"branchId":"Main","branchType":"main","baseVersionId":"e1","headVersionId":"e1"},)"
       R"({"branchId":"main","branchType":"main","baseVersionId":"e1","headVersionId":"e1"}],"versions":[)"
       R"({"id":"e1","timestampMs":10,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"Main","commitKind":"snapshot","semanticMode":"none","isMilestone":false}]})"},
      {"legacy note and tags folded into an annotation",
       document("", version("e1", 10, R"(,"note":" hello ","tags":[" a ","a",""])")),
       R"({"v":1,"driveId":"d","fileName":"a.bin","activeBranchId":"main","branches":[)"
       R"({"branchId":"main","branchType":"main","baseVersionId":"e1","headVersionId":"e1"}],"versions":[)"
       R"({"id":"e1","timestampMs":10,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,)"
       R"("note":"hello","tags":["a"],"annotations":[{"id":"ann_legacy_e1","createdAt":10,"note":"hello",)"
       R"("tags":["a","a"]}],"branchId":"main","commitKind":"snapshot","semanticMode":"none",)"
       R"("summary":"hello","isMilestone":false}]})"},
      {"a repeated id compares by the time of its first version",
       document("", version("e1", 10) + "," + version("e1", 90) + "," + version("e3", 20)),
       R"({"v":1,"driveId":"d","fileName":"a.bin","activeBranchId":"main","branches":[)"
       R"({"branchId":"main","branchType":"main","baseVersionId":"e1","headVersionId":"e3"}],"versions":[)"
       R"({"id":"e1","timestampMs":10,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"main","commitKind":"snapshot","semanticMode":"none","isMilestone":false},)"
       R"({"id":"e1","timestampMs":90,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"main","commitKind":"snapshot","semanticMode":"none","isMilestone":false},)"
       R"({"id":"e3","timestampMs":20,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"main","commitKind":"snapshot","semanticMode":"none","isMilestone":false}]})"},
      {"a stored head first met further on, on another branch, its id repeated",
       document(R"(,"branches":[{"branchId":"take/x","branchType":"take","headVersionId":"e5"}])",
                version("e2", 20, R"(,"branchId":"take/x")") + "," + version("e4", 10, R"(,"branchId":"take/x")") +
                    "," + version("e5", 60) + "," + version("e5", 5)),
       R"({"v":1,"driveId":"d","fileName":"a.bin","activeBranchId":"main","branches":[)"
       R"({"branchId":"main","branchType":"main","baseVersionId":"e5","headVersionId":"e5"},)"
       R"({"branchId":"take/x","branchType":"take","baseVersionId":"e2","headVersionId":"e5"}],"versions":[)"
       R"({"id":"e2","timestampMs":20,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"take/x","commitKind":"snapshot","semanticMode":"none","isMilestone":false},)"
       R"({"id":"e4","timestampMs":10,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"take/x","commitKind":"snapshot","semanticMode":"none","isMilestone":false},)"
       R"({"id":"e5","timestampMs":60,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"main","commitKind":"snapshot","semanticMode":"none","isMilestone":false},)"
       R"({"id":"e5","timestampMs":5,"reason":"saved","sizeBytes":1,"snapshotRel":"s","pinned":false,"note":"",)"
       R"("branchId":"main","commitKind":"snapshot","semanticMode":"none","isMilestone":false}]})"},
  };
  for (const auto& c : cases) {
    // Parsing gives a fresh document for each row, because normalising works in place and would
    // otherwise carry over from one case to the next.
    LocalHistory doc = parse(c.in);
    local_history_normalize(doc);
    EXPECT_EQ(kit::to_json_compact(doc), c.want) << c.name;
    // The second pass starts from filled fields and a complete branch table, so it checks that
    // values the first pass derived are accepted as stored ones. The comparison is between
    // structs, which also covers differences the JSON would not show.
    LocalHistory again = doc;
    local_history_normalize(again);
    EXPECT_EQ(again, doc) << c.name << ": normalising twice changes nothing";
  }
}

// The snapshot path ends in .psd while the file name ends in .MD. Getting "full" and "markdown"
// therefore shows that the document's file name decides, not the snapshot's, and that the
// extension is matched without regard to case.
TEST(LocalHistoryNormalize, InfersSemanticModeFromTheDocumentsFileName) {
  LocalHistory doc = parse(R"({"v":1,"driveId":"d","fileName":"Notes.MD","versions":[)" +
                           version("e1", 10, R"(,"snapshotRel":"History/x.psd")") + "]}");
  local_history_normalize(doc);
  const auto& v = doc.versions.at(0);
  EXPECT_EQ(v.semantic_mode, "full");
  ASSERT_TRUE(v.semantic_operations.has_value());
  // Only the last operation is looked at, so others may come before it. With value() a missing
  // "format" key yields an empty string and a readable failure rather than an exception.
  EXPECT_EQ(v.semantic_operations->back().value("format", ""), "markdown");
}

// A layered document's versions: each list is what bounding it gives and its summary
// follows it, in every normalisation; the versions given the file's default list keep
// sharing it, and a change to one of them touches no other.
TEST(LocalHistoryNormalize, LayeredDocumentListsAreBoundedAndTheDefaultIsShared) {
  // The same text serves as stored input in e2 and e3 and, once parsed, as the default list
  // expected for e1 and e6.
  const std::string hint = R"({"opType":"layered_document_hint","schema":1,"source":"tier_infer"})";
  std::string many = R"({"opType":"layer_moved"})";
  // Counting starts at 1 because `many` already holds the first object without a leading comma;
  // the result is 300 operations. The expected list for e5 comes from the bounding function
  // itself, so the test need not know the limit.
  for (int i = 1; i < 300; ++i) many += R"(,{"opType":"layer_moved"})";
  // e1 and e6 store no list, e3 mixes a number and a string around its one object, e4 holds one
  // ordinary operation and e5 is the long list.
  LocalHistory doc = parse(
      R"({"v":1,"driveId":"d","fileName":"poster.psd","versions":[)" + version("e1", 10) + "," +
      version("e2", 20, R"(,"semanticOperations":[)" + hint + "]") + "," +
      version("e3", 30, R"(,"semanticOperations":[1,)" + hint + R"(,"s"])") + "," +
      version("e4", 40, R"(,"semanticOperations":[{"opType":"layer_renamed","label":"Logo"}])") + "," +
      version("e5", 50, R"(,"semanticOperations":[)" + many + "]") + "," +
      version("e6", 60) + "]}");
  // What each list must become: the bounded form of the stored one, or the default.
  std::vector<std::optional<SemanticOperations>> expected;
  // The expectations have to be worked out before the first normalisation, which overwrites the
  // stored lists in place.
  for (const auto& v : doc.versions) {
    std::optional<SemanticOperations> stored;
    // The const accessor is used for reading. The non-const one gives the box a list of its own,
    // as the push_back further down relies on, so reading through it could end the sharing under
    // test.
    if (v.semantic_operations) stored = *std::as_const(v.semantic_operations);
    expected.push_back(stored ? json_object_list_bounded_opt(std::move(stored))
                              : std::optional<SemanticOperations>(SemanticOperations{nlohmann::json::parse(hint)}));
  }
  // In the second pass e1 and e6 no longer lack a list: the default given to them is now their
  // stored one. It must come through unchanged, as must the lists already cut to their bounds.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    local_history_normalize(doc);
    for (size_t i = 0; i < doc.versions.size(); ++i) {
      const auto& v = doc.versions[i];
      SCOPED_TRACE(v.id);
      EXPECT_EQ(v.semantic_mode, "adapter");
      // Presence is compared first and must stop the test, since the lines below dereference both
      // sides. When both are absent there is nothing more to compare.
      ASSERT_EQ(v.semantic_operations.has_value(), expected[i].has_value());
      if (!expected[i]) continue;
      EXPECT_EQ(*std::as_const(v.semantic_operations), *expected[i]);
      // The summary is computed from the bounded list, so one still describing dropped entries
      // would fail here.
      EXPECT_EQ(v.change_summary, adapter_hint_summary_of(*expected[i], 3));
    }
  }
  // e1 and e6 took the default list, and keep it shared; a change to one is its own.
  const auto list_of = [&](size_t i) { return &*std::as_const(doc.versions[i].semantic_operations); };
  // Equal addresses mean one list object held twice; two equal copies would not pass.
  EXPECT_EQ(list_of(0), list_of(5));
  // Writing through the non-const accessor must first give e1 its own list. e6 still having one
  // element proves that, and the 7, being no object, gives the next normalisation something to
  // remove.
  doc.versions[0].semantic_operations->push_back(nlohmann::json(7));
  EXPECT_EQ(std::as_const(doc.versions[5].semantic_operations)->size(), 1u);
  local_history_normalize(doc);
  EXPECT_EQ(*std::as_const(doc.versions[0].semantic_operations), *expected[0]) << "the number is dropped again";
}

// A list left as it was for being within its bounds is bounded again once it changes.
TEST(BoundSemanticOperations, AListChangedSinceItWasBoundedIsBoundedAgain) {
  // The single object is already within bounds, so the first call has nothing to cut. The string
  // added afterwards makes two entries, and the second call must look again instead of relying on
  // the earlier result, which brings the list back to one.
  kit::OptionalBox<SemanticOperations> ops = SemanticOperations{nlohmann::json{{"opType", "a"}}};
  bound_semantic_operations(ops);
  ASSERT_TRUE(ops.has_value());
  ops->push_back(nlohmann::json("not an object"));
  bound_semantic_operations(ops);
  ASSERT_TRUE(ops.has_value());
  EXPECT_EQ(*std::as_const(ops), (SemanticOperations{nlohmann::json{{"opType", "a"}}}));
  // A copy of a bounded box is bounded as well; running the function on it must leave it equal to
  // its source.
  kit::OptionalBox<SemanticOperations> copy = ops;
  bound_semantic_operations(copy);
  EXPECT_EQ(copy, ops);
  // When no entry is an object, the result is an absent list and not an empty one, so callers can
  // test has_value() alone.
  kit::OptionalBox<SemanticOperations> only_numbers = SemanticOperations{nlohmann::json(1)};
  bound_semantic_operations(only_numbers);
  EXPECT_FALSE(only_numbers.has_value());
}

TEST(VersionFillDefaults, FillsAbsentFieldsAndDropsRepeatedTitles) {
  struct Case {
    std::string name, extra;
    std::string commit_kind;
    // `summary` and `title` say whether the optional is still present afterwards, not what it
    // holds; `milestone` is the final value of the flag.
    bool summary, title, milestone;
  };
  // Trace of the title rule: the title " first cut " trimmed equals the note "first cut", so it is
  // dropped, and the milestone flag goes with it unless the version is pinned. Title "b" beside
  // note "a" says something new, so title and flag both stay. The summary present in these three
  // rows comes from the note, since none of them stores one.
  const Case cases[] = {
      {"manifest gives delta", R"(,"snapshotRel":"History/a.manifest.json")", "delta", false, false, false},
      {"suffix case matters", R"(,"snapshotRel":"History/a.MANIFEST.JSON")", "snapshot", false, false, false},
      {"stored kind stays", R"(,"commitKind":"merge")", "merge", false, false, false},
      {"blank summary dropped", R"(,"summary":"   ")", "snapshot", false, false, false},
      {"title equal to the note", R"(,"note":"first cut","milestoneTitle":" first cut ","isMilestone":true)",
       "snapshot", true, false, false},
      {"pinned keeps the milestone",
       R"(,"note":"first cut","milestoneTitle":"first cut","isMilestone":true,"pinned":true)", "snapshot", true,
       false, true},
      {"other title stays", R"(,"note":"a","milestoneTitle":"b","isMilestone":true)", "snapshot", true, true,
       true},
  };
  for (const auto& c : cases) {
    auto v = kit::read_json_text<LocalHistoryVersion>(version("e1", 10, c.extra));
    ASSERT_TRUE(v.ok()) << c.name << v.error();
    // Only the version is handed over, without the document's file name, and no row sets a branch
    // or a semantic mode; hence the same "main" and "none" for every row.
    version_fill_defaults(*v);
    EXPECT_EQ(v->branch_id, "main") << c.name;
    EXPECT_EQ(v->semantic_mode, "none") << c.name;
    EXPECT_EQ(v->commit_kind, c.commit_kind) << c.name;
    EXPECT_EQ(v->summary.has_value(), c.summary) << c.name;
    EXPECT_EQ(v->milestone_title.has_value(), c.title) << c.name;
    EXPECT_EQ(v->is_milestone, c.milestone) << c.name;
  }
}

TEST(VersionAnnotations, TheNewestNonBlankNoteWins) {
  LocalHistoryVersion v;
  v.id = "e1";
  v.note = "stale";
  v.tags = {"old"};
  // The fields are id, time, note and tags. By time and then id the order becomes ann_a (20),
  // ann_c (20), ann_b (30). ann_b is the newest but its note is blank, so the note comes from
  // ann_c, trimmed to "final", and replaces the old "stale".
  v.annotations = {{"ann_b", 30, "  ", {" y "}}, {"ann_c", 20, " final ", {"x", "y"}}, {"ann_a", 20, "mid", {}}};
  version_normalize_annotations(v);
  EXPECT_EQ(v.note, "final");
  EXPECT_EQ(v.summary, "final");
  // The tags are gathered from the annotations: " y " from ann_b is trimmed and falls together
  // with the "y" of ann_c. The version's former tag "old" is not carried over.
  EXPECT_EQ(v.tags, (std::vector<std::string>{"x", "y"}));
  // Still three: a version that already has annotations gets no further one made from its old note
  // and tags.
  ASSERT_EQ(v.annotations.size(), 3u);
  EXPECT_EQ(v.annotations[0].id, "ann_a");  // equal times ordered by id
  EXPECT_EQ(v.annotations[2].id, "ann_b");

  annotations_remove_id(v.annotations, "ann_c");
  EXPECT_EQ(v.annotations.size(), 2u);
}

TEST(VersionsFilterByReason, RealLocalDrivesHideSomeSavesButKeepCatalogStubs) {
  // The first two differ only in their source, so the stub's survival can only come from that
  // field. The list is changed in place and keeps its order, which is why the stub is found at
  // index 0 afterwards.
  LocalHistoryVersions versions(3);
  versions[0].reason = "live_guard";
  versions[1].reason = "live_guard";
  versions[1].source = "catalog_stub";
  versions[2].reason = "saved";
  versions_filter_by_reason(versions, "drive_local_1");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].source, "catalog_stub");
}

TEST(HistoryActiveBranchId, ReadsTheStoredDocumentNormalised) {
  testing::TempFolder tmp;
  // Without a stored document the answer is no value, not "main".
  EXPECT_EQ(history_active_branch_id(tmp.path(), "d", "a.bin"), std::nullopt);
  // The call under test takes the data folder, while the document lies in its History subfolder;
  // the stored relative path also begins with "History/", which the join removes.
  testing::put(*history_rel_to_abs(tmp.path() / "History", local_history_rel_path("d", "a.bin")),
               document(R"(,"activeBranchId":" take/x ")", version("e1", 10, R"(,"branchId":"take/x")")));
  // The stored " take/x " comes back trimmed. It is accepted because e1 lies on that branch; an
  // active branch that did not exist would be repaired to main.
  EXPECT_EQ(history_active_branch_id(tmp.path(), "d", "a.bin"), "take/x");
}

// The normalisation that fills each version as the branch walk reaches it gives what
// filling every version first and then walking gives (local_history_normalize_versions_at
// over every position, whose walk takes the ids as unique), on generated histories of
// unique ids: branches blank, padded, stored with heads anywhere in the list or gone,
// times in any order, notes, tags and titles for the defaults, files of each semantic kind.
TEST(LocalHistoryNormalize, FillingWhileWalkingTheBranchesGivesWhatFillingFirstGives) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // can be repeated. Plain remainders are used because the results of the standard distributions
  // differ between libraries. Adding or moving a random() call changes every history after it.
  std::mt19937 random(29);
  const char* const files[] = {"a.bin", "poster.psd", "plan.md", "cut.prproj"};
  const char* const branches[] = {"", "  ", "main", " take/alt ", "take/alt", "take/b"};
  for (int round = 0; round < 60; ++round) {
    // The file goes by round % 4 and the kind of times by round % 3, so the 60 rounds meet each of
    // the 12 pairs five times. The count below may be 0, which covers empty documents.
    LocalHistory doc = new_local_history("d", files[round % 4]);
    const size_t count = random() % 200;
    uint64_t t = 1700000000000;
    for (size_t i = 0; i < count; ++i) {
      LocalHistoryVersion v;
      v.id = "ev_" + std::to_string(i);
      // In every third round the times never fall and rise by 0 to 2 ms, which gives many ties; in
      // the others they are drawn from a span of 100 seconds, in no order.
      t = round % 3 == 0 ? t + random() % 3 : 1700000000000 + random() % 100000;
      v.timestamp_ms = t;
      v.reason = "saved";
      v.snapshot_rel = "s/" + v.id + (random() % 2 == 0 ? ".manifest.json" : ".bin");
      if (random() % 3 != 0) v.branch_id = branches[random() % 6];
      // A parent is always an earlier entry of the list, so the graph has no cycle. The check on i
      // also keeps the remainder from dividing by zero.
      if (i > 0 && random() % 4 != 0) v.parent_ids = {doc.versions[random() % i].id};
      if (random() % 5 == 0) v.note = random() % 2 == 0 ? "Sky" : "  ";
      if (random() % 5 == 0) v.tags = {"blue", " "};
      if (random() % 5 == 0) v.milestone_title = random() % 2 == 0 ? "Sky" : "v1";
      if (random() % 6 == 0) v.summary = random() % 2 == 0 ? " " : "changed";
      if (random() % 7 == 0) v.semantic_mode = "none";
      doc.versions.push_back(std::move(v));
    }
    for (int b = 0; b < 3; ++b) {
      if (random() % 2 != 0) continue;
      LocalHistoryBranch stored;
      // Index 2 to 5 leaves out the blank names. " take/alt " and "take/alt" can both be drawn,
      // which gives stored duplicates once trimmed.
      stored.branch_id = branches[2 + random() % 4];
      if (count > 0 && random() % 3 != 0) stored.head_version_id = doc.versions[random() % count].id;
      // This may replace a valid head set just above. No version is called "gone", as the ids all
      // start with "ev_".
      if (random() % 4 == 0) stored.head_version_id = "gone";
      doc.branches.push_back(std::move(stored));
    }
    if (random() % 2 == 0) doc.active_branch_id = branches[random() % 6];
    // The copy has to be taken before either side is normalised, so both start from the same
    // input.
    LocalHistory reference = doc;
    std::vector<size_t> every(count);
    std::iota(every.begin(), every.end(), size_t{0});
    local_history_normalize_versions_at(reference, every);
    local_history_normalize(doc);
    EXPECT_EQ(kit::to_json_pretty(doc), kit::to_json_pretty(reference)) << "round " << round;
  }
}

}  // namespace
}  // namespace kelvo::history
