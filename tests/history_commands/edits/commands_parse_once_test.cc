// Each command that reads or changes one file's history parses its history document
// once, from the first look to the last save, and still does what it did: the
// metadata, annotation, branch, merge, inject and checkpoint commands, called on this
// thread, on versions made by real captures.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/documents/document_load.h"
#include "history_commands/edits/branch_commands.h"
#include "history_commands/edits/merge_commands.h"
#include "history_commands/edits/version_meta_commands.h"
#include "history_commands/history_edits_fixture.h"
#include "history_commands/restore/checkpoint_commands.h"
#include "history_commands/restore/inject_commands.h"

namespace kelvo {
namespace {

using testing::HistoryEditsTest;
using testing::kEditsDrive;

// Drives one file through a fixed sequence of history commands and, around each, measures how far
// a per-thread parse counter moves. A step's `run` leaves its answer in a shared result, and its
// `check` then inspects that answer or reloads the stored document, outside the measured span. The
// steps build on one another: the two captured versions, the active branch and the merge's id
// carry over, so a step can't be moved or run alone. The commands have to work on the test's own
// thread, or their parses would escape the counter.
class CommandsParseOnceTest : public HistoryEditsTest {
 protected:
  const std::string file_ = "art/cover.png";
};

struct ParseOnceStep {
  const char* what;
  // Runs the command (its answer kept for `check`); counted.
  std::function<void()> run;
  // Checks what the command did; not counted.
  std::function<void()> check;
  // A step that leaves this out expects one parse; the injection step is the one that sets it.
  uint64_t parses = 1;
};

TEST_F(CommandsParseOnceTest, EachCommandParsesTheHistoryDocumentOnce) {
  const std::string a = capture(file_, "base art");
  // The new branch has to be active for the next capture to land on it: the merge step expects
  // parents a and b, which needs b as the head of take/42 while main still ends at a.
  auto branched = history_commands::history_create_branch(state(), kEditsDrive, file_, a, "take/42", true);
  ASSERT_TRUE(branched.ok()) << branched.error();
  const std::string b = capture(file_, "warmer colours");
  ASSERT_TRUE(history_commands::history_set_active_branch(state(), kEditsDrive, file_, "main").ok());

  // The results start out failed, so a check that reads one before any step has filled it reports
  // "not run".
  Result<history::LocalHistoryVersion> version = failure("not run");
  Result<history::LocalHistoryBranch> branch = failure("not run");
  Result<history::RecentFileItem> item = failure("not run");
  auto meta = [&](std::optional<bool> pinned, std::optional<std::string> note,
                  std::optional<std::vector<std::string>> tags, std::optional<bool> milestone,
                  std::optional<std::string> title) {
    // The arguments are copied because they are gone by the time the step runs; `version` stays a
    // reference so the answer reaches the checks.
    return [=, &version, this] {
      version = history_commands::history_update_version_meta(state(), kEditsDrive, file_, a, pinned, note, tags,
                                                              milestone, title);
    };
  };
  // The version the last command answered with, as stored.
  auto stored = [&]() -> history::LocalHistoryVersion {
    EXPECT_TRUE(version.ok()) << (version.ok() ? "" : version.error());
    // An ASSERT can't be used in a lambda that returns a value, so a failed answer is recorded
    // above and an empty version stands in for it instead of dereferencing the failure.
    if (!version.ok()) return {};
    // Looks the version up again in the reloaded document, which shows that the change was saved
    // and not just answered. This parses the document, so it belongs in a check and never in a
    // `run`.
    return version_in(history_of(file_), version->id).value_or(history::LocalHistoryVersion{});
  };
  auto recorded = [&]() -> history::LocalHistoryVersion {
    EXPECT_TRUE(item.ok()) << (item.ok() ? "" : item.error());
    if (!item.ok()) return {};
    return version_in(history_of(file_), item->id).value_or(history::LocalHistoryVersion{});
  };
  // Written by the merge step's check and read by the injection step's check, which expects the
  // merge as its first parent.
  std::string merge_id;
  const std::vector<ParseOnceStep> steps = {
      {"pin", meta(true, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       [&] { EXPECT_TRUE(stored().pinned); }},
      {"note", meta(std::nullopt, "Colour pass", std::nullopt, std::nullopt, std::nullopt),
       [&] { EXPECT_EQ(stored().note, "Colour pass"); }},
      {"tags", meta(std::nullopt, std::nullopt, std::vector<std::string>{"print", "web"}, std::nullopt, std::nullopt),
       [&] {
         EXPECT_EQ(stored().tags, (std::vector<std::string>{"print", "web"}));
       }},
      {"milestone", meta(std::nullopt, std::nullopt, std::nullopt, true, "Final art"),
       [&] {
         const auto v = stored();
         EXPECT_TRUE(v.is_milestone);
         EXPECT_EQ(v.milestone_title, "Final art");
       }},
      {"meta update of every field", meta(false, "Second pass", std::vector<std::string>{"draft"}, false, std::nullopt),
       [&] {
         // Pin and milestone were both true after the earlier steps, so false here is a real
         // change and not a default; the note and tags likewise replace earlier values.
         const auto v = stored();
         EXPECT_FALSE(v.pinned);
         EXPECT_FALSE(v.is_milestone);
         EXPECT_EQ(v.note, "Second pass");
         EXPECT_EQ(v.tags, std::vector<std::string>{"draft"});
       }},
      {"annotation added",
       [&] {
         // Uses b, which has no note yet. On a, the note set by the earlier steps is stored as an
         // annotation too, and the count of one would not hold.
         version = history_commands::history_append_version_annotation(state(), kEditsDrive, file_, b, "Check the sky",
                                                                       std::vector<std::string>{"sky"});
       },
       [&] {
         const auto v = stored();
         ASSERT_EQ(v.annotations.size(), 1u);
         EXPECT_EQ(v.note, "Check the sky");
       }},
      {"annotation deleted",
       [&] {
         // Reads the id from the append step's answer, which `version` holds until the next line
         // overwrites it. The test for an empty list keeps back() from being called on one.
         const std::string id = version.ok() && !version->annotations.empty() ? version->annotations.back().id : "";
         version = history_commands::history_delete_version_annotation(state(), kEditsDrive, file_, b, id);
       },
       [&] { EXPECT_TRUE(stored().annotations.empty()); }},
      {"branch created",
       [&] { branch = history_commands::history_create_branch(state(), kEditsDrive, file_, a, "take/7", false); },
       [&] {
         ASSERT_TRUE(branch.ok()) << branch.error();
         EXPECT_EQ(branch->branch_id, "take/7");
         EXPECT_EQ(branch->base_version_id, a);
       }},
      {"branch meta updated",
       [&] {
         branch =
             history_commands::history_update_branch_meta(state(), kEditsDrive, file_, "take/7", "Night", "darker");
       },
       [&] {
         ASSERT_TRUE(branch.ok()) << branch.error();
         EXPECT_EQ(branch->title, "Night");
       }},
      {"active branch set",
       [&] { branch = history_commands::history_set_active_branch(state(), kEditsDrive, file_, "take/7"); },
       [&] {
         ASSERT_TRUE(branch.ok()) << branch.error();
         EXPECT_EQ(history_of(file_).active_branch_id, "take/7");
       }},
      {"active branch set back",
       [&] { branch = history_commands::history_set_active_branch(state(), kEditsDrive, file_, "main"); },
       [&] { EXPECT_EQ(history_of(file_).active_branch_id, "main"); }},
      {"branch deleted",
       [&] { branch = history_commands::history_delete_branch(state(), kEditsDrive, file_, "take/7"); },
       [&] {
         ASSERT_TRUE(branch.ok()) << branch.error();
         for (const auto& entry : history_of(file_).branches) EXPECT_NE(entry.branch_id, "take/7");
       }},
      {"branch merged",
       [&] {
         // The merge records whatever the working file holds at that moment, so this text, and no
         // combination of the two branches, is the content expected below.
         testing::put(drive_folder() / file_, "merged by hand");
         item = history_commands::history_merge_branch(state(), kEditsDrive, file_, "take/42");
       },
       [&] {
         const auto v = recorded();
         merge_id = v.id;
         EXPECT_EQ(v.commit_kind, "merge");
         EXPECT_EQ(v.branch_id, "main");
         // The head of the active branch comes first, then the head of the merged one: a was still
         // main's head because b went to take/42.
         EXPECT_EQ(v.parent_ids, (std::vector<std::string>{a, b}));
         EXPECT_EQ(content_of(file_, v.id), "merged by hand");
       }},
      {"version injected", [&] { item = history_commands::history_inject_version(state(), kEditsDrive, file_, a); },
       [&] {
         const auto v = recorded();
         EXPECT_EQ(v.commit_kind, "inject");
         // Same order as for a merge: the branch's head so far, then the version whose content was
         // brought back.
         EXPECT_EQ(v.parent_ids, (std::vector<std::string>{merge_id, a}));
         EXPECT_EQ(content_of(file_, v.id), "base art");
       },
       // The view, the stored document and the capture share one read; finding the
       // source version's content (archive::resolve_version_source) reads the
       // document once more.
       2},
      {"checkpoint",
       [&] {
         testing::put(drive_folder() / file_, "checkpointed");
         item = history_commands::history_create_user_checkpoint(
             state(), *DriveId::from_arg(kEditsDrive), *history_commands::CheckpointFileName::from_arg(file_));
       },
       [&] {
         const auto v = recorded();
         EXPECT_EQ(v.reason, "manual_backup");
         EXPECT_EQ(content_of(file_, v.id), "checkpointed");
       }},
  };
  for (const ParseOnceStep& step : steps) {
    SCOPED_TRACE(step.what);
    // Moves the fixture's running time along with the clock, so each command runs ten seconds
    // after the one before.
    clock_->set_wall_ms(wall_ms_ += 10'000);
    const uint64_t before = history::local_history_parses_on_this_thread();
    step.run();
    // The counter already includes the set-up and earlier checks, so the difference is what
    // counts: 30 before and 32 after would be the injection's 2. A mismatch doesn't stop the test,
    // since later steps need this one's check to have run.
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, step.parses);
    step.check();
  }
}

}  // namespace
}  // namespace kelvo
