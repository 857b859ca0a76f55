// The capture's steps that read or change a file's history on their own (without a
// document handed to them) parse it once each, on a small stored history, and still
// answer what they answered.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/checkpoint_decisions.h"
#include "capture/checkpoint_fixture.h"
#include "capture/duplicate_checkpoints.h"
#include "capture/semantic_save_operations.h"
#include "base/sha256.h"
#include "history/documents/document_load.h"

namespace kelvo {
namespace {

using history::RecentFileItem;

// The fixture stores both halves that the steps read, the history document and the index of recent
// items, so a test can hand the capture calls nothing but the state, the names and a content
// identity.
class CaptureReadsParseOnce : public testing::CheckpointTest {
 protected:
  // v1 then v2 (the head, 1 s old) on main, both with their content hashes, each with
  // its recent item.
  void store_small_history() {
    // v2 has to be the newer one, since the duplicate steps expect the head's id back for
    // `kSecond`.
    std::vector<history::LocalHistoryVersion> versions = {hashed_version("v1", now() - 60'000, kFirst),
                                                          hashed_version("v2", now() - 1'000, kSecond)};
    persist(doc_of(versions));
    std::vector<RecentFileItem> recent;
    for (const auto& v : versions) recent.push_back(item_of(v));
    write_index(std::move(recent));
  }
  // Hash and size come from the same string, so an identity made from `kSecond` describes v2's
  // content and one made from "other" fits neither version.
  capture::CheckpointContentIdentity identity_of(const std::string& content) const {
    return {.content_hash = sha256_hex(content), .size = content.size()};
  }
  static std::optional<std::string> id_of(const std::optional<RecentFileItem>& item) {
    return item ? std::optional<std::string>(item->id) : std::nullopt;
  }

  // The lengths differ (13 and 14 bytes), so the `byte_length` check for v1 cannot pass with v2's
  // size.
  const std::string kFirst = "first content";
  const std::string kSecond = "second content";
};

// Running and checking are kept apart because a check may load the document itself, as the last
// step's does, and that parse must not count against the step.
struct CaptureReadStep {
  const char* what;
  // Runs the step (its answer kept for `check`); counted.
  std::function<void()> run;
  // Checks the answer; not counted.
  std::function<void()> check;
};

TEST_F(CaptureReadsParseOnce, EachStepParsesTheHistoryDocumentOnce) {
  // `found` and `completed` carry an answer from a step's run to its check; the lambdas hold them
  // by reference, so both must outlive the loop.
  std::optional<std::string> found;
  RecentFileItem completed;
  const nlohmann::json layer_change = {{"opType", "layer_change"}, {"source", "uxp"}, {"label", "Layer 2"}};
  // A failed answer is reported with its message and clears `found`, so an id left by the step
  // before cannot satisfy this step's check.
  auto found_ok = [&](IoResult<std::optional<RecentFileItem>> answer) {
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
    found = answer.ok() ? id_of(*answer) : std::nullopt;
  };
  const std::vector<CaptureReadStep> steps = {
      {"identical content of a young head",
       [&] { found_ok(capture::duplicate_of_recent_head(*state_, config_, drive_, file_, identity_of(kSecond))); },
       [&] { EXPECT_EQ(found, "v2"); }},
      {"an automatic save of the head's content",
       [&] {
         found_ok(capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of(kSecond), false));
       },
       [&] { EXPECT_EQ(found, "v2"); }},
      {"an automatic save of other content",
       [&] {
         found_ok(capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of("other"), false));
       },
       [&] { EXPECT_EQ(found, std::nullopt); }},
      {"a late automatic duplicate",
       [&] {
         // Loading the index falls inside the counted run, so the single parse expected is for the
         // index load and the lookup together.
         auto index = history::history_index_load(data_.path());
         ASSERT_TRUE(index.ok());
         RecentFileItem fresh;
         // v3 is in neither the index nor the document: it stands for the save just made, and the
         // answer has to be the earlier v2.
         fresh.id = "v3";
         fresh.drive_id = drive_;
         fresh.file_name = file_;
         fresh.reason = "auto_saved";
         fresh.timestamp_ms = now();
         found =
             id_of(capture::late_auto_saved_duplicate(*state_, config_, index->recent, fresh, identity_of(kSecond)));
       },
       [&] { EXPECT_EQ(found, "v2"); }},
      {"the earlier item a save repeats",
       [&] {
         auto index = history::history_index_load(data_.path());
         ASSERT_TRUE(index.ok());
         capture::DedupeCandidateQuery query{.drive_id = drive_,
                                             .file_name = file_,
                                             .new_version_id = "v3",
                                             .branch_id = "main",
                                             .size = kSecond.size(),
                                             .content_hash = sha256_hex(kSecond)};
         found = id_of(capture::recent_item_find_previous_for_dedupe(*state_, config_, index->recent, query));
       },
       [&] { EXPECT_EQ(found, "v2"); }},
      {"a recent item completed from its version",
       [&] {
         // Starting from an empty item leaves branch and size unset, so the values checked below
         // can only have come from the stored v1.
         completed = RecentFileItem{};
         completed.id = "v1";
         completed.drive_id = drive_;
         completed.file_name = file_;
         completed.reason = "saved";
         capture::recent_item_from_version(*state_, completed);
       },
       [&] {
         EXPECT_EQ(completed.branch_id, "main");
         EXPECT_EQ(completed.byte_length, kFirst.size());
       }},
      {"pending save operations moved into their version",
       [&] {
         // The operation has to be pending before the commit, which has nothing else to move into
         // v2.
         ASSERT_TRUE(capture::store_pending_semantic_save_ops(*state_, drive_, file_, {layer_change}).ok());
         capture::pending_semantic_save_ops_commit(*state_, drive_, file_, "v2", config_);
       },
       [&] {
         // The document is loaded again from disk, which shows that the operation was saved and
         // not merely changed in memory.
         auto doc = history::local_history_load(data_.path(), drive_, file_);
         ASSERT_TRUE(doc.ok());
         bool moved = false;
         for (const auto& v : doc->versions)
           if (v.id == "v2" && v.semantic_operations && !v.semantic_operations->empty())
             moved = v.semantic_operations->front() == layer_change;
         EXPECT_TRUE(moved);
       }},
  };
  for (const CaptureReadStep& step : steps) {
    SCOPED_TRACE(step.what);
    // Storing the history anew before the counter is read keeps the setup out of the count and one
    // step's changes out of the next.
    store_small_history();
    // The counter is a running total for this thread, so only the difference across the run says
    // anything about the step.
    const uint64_t before = history::local_history_parses_on_this_thread();
    step.run();
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 1u);
    step.check();
  }
}

}  // namespace
}  // namespace kelvo
