// The adapter diff hint pass over real stored versions, with a small stand-in for the
// semantic merge's layer analysis that counts what it is asked.
#include "history/hooks/adapter_diff_hints.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

using nlohmann::json;

// Hints are {"opType": "adapter_hint", "content": <the content>}; a list holding one
// with a content has its hints. Content "unreadable" gives the hint without one: read,
// but still needing hints. The difference of two lists is one "adapter_diff_hint"
// naming the current and previous contents.
class CountingHintAnalysis final : public AdapterHintAnalysis {
 public:
  bool needs_adapter_hints(std::string_view, const SemanticOperations* operations) const override {
    ++needs_asked;
    return operations == nullptr || hint_content(*operations).empty();
  }
  bool holds_content_hints(std::string_view, const SemanticOperations* operations) const override {
    if (operations == nullptr) return false;
    for (const json& op : *operations)
      if (op.value("opType", "") == "adapter_hint") return true;
    return false;
  }
  std::optional<SemanticOperations> compute_adapter_diff_hints(
      std::string_view, std::string_view content, const std::optional<std::vector<std::string>>&,
      const std::optional<std::vector<LinkedAssetInfo>>&,
      const std::optional<SemanticOperations>& previous) const override {
    computed_contents.emplace_back(content);
    previous_contents.push_back(hint_content(previous));
    if (content == "no hints") return std::nullopt;
    if (content == "unreadable") return SemanticOperations{{{"opType", "adapter_hint"}}};
    return SemanticOperations{{{"opType", "adapter_hint"}, {"content", content}}};
  }
  std::optional<SemanticOperations> diff_adapter_hint_operations(std::string_view, const SemanticOperations& current,
                                                                 const SemanticOperations& previous) const override {
    ++diffs;
    const std::string now = hint_content(current), before = hint_content(previous);
    if (now == before) return SemanticOperations{};
    return SemanticOperations{{{"opType", "adapter_diff_hint"}, {"from", before}, {"to", now}}};
  }

  static std::string hint_content(const std::optional<SemanticOperations>& operations) {
    if (!operations) return "";
    for (const json& op : *operations)
      if (op.value("opType", "") == "adapter_hint") return op.value("content", "");
    return "";
  }

  mutable std::vector<std::string> computed_contents;
  mutable std::vector<std::string> previous_contents;
  mutable int diffs = 0;
  mutable int needs_asked = 0;
};

class AdapterDiffHintsTest : public testing::StoredVersionsTest {
 protected:
  AdapterDiffHintsTest() {
    file_ = "art/Poster.PSD";
    state_->services->provide<AdapterHintAnalysis>(analysis_);
  }
  bool fill(LocalHistory& doc) { return local_history_fill_adapter_diff_hints(*state_, doc, config_); }
  static SemanticOperations hinted(const std::string& content) {
    return {{{"opType", "adapter_hint"}, {"content", content}}};
  }

  std::shared_ptr<CountingHintAnalysis> analysis_ = std::make_shared<CountingHintAnalysis>();
};

TEST_F(AdapterDiffHintsTest, OnlyLayeredDocumentsAreLookedAt) {
  file_ = "scans/page.TIFF";
  LocalHistory tiff = doc_of({full_version("v1", 1, "tiff bytes")});
  const LocalHistory before = tiff;
  EXPECT_FALSE(fill(tiff));
  EXPECT_EQ(tiff, before);
  EXPECT_TRUE(analysis_->computed_contents.empty());

  // Without an installed analysis nothing is computed either.
  file_ = "art/Poster.PSD";
  LocalHistory psd = doc_of({full_version("v1", 1, "psd bytes")});
  const LocalHistory psd_before = psd;
  state_->services->provide<AdapterHintAnalysis>(nullptr);
  EXPECT_FALSE(fill(psd));
  EXPECT_EQ(psd, psd_before);
}

TEST_F(AdapterDiffHintsTest, HintsFollowTheVersionsOwnChanges) {
  LocalHistoryVersion v = delta_version("v1", 1, "layers");
  const json text_change = {{"opType", "text_change"}, {"source", "save"}};
  v.semantic_operations = SemanticOperations{{{"opType", "structured_data_hint"}}, text_change};
  v.semantic_mode = "none";
  LocalHistory doc = doc_of({v});
  ASSERT_TRUE(fill(doc));
  EXPECT_EQ(doc.versions[0].semantic_operations,
            (SemanticOperations{text_change, {{"opType", "adapter_hint"}, {"content", "layers"}}}));
  EXPECT_EQ(doc.versions[0].semantic_mode, "adapter");
}

TEST_F(AdapterDiffHintsTest, SixOldestAreReadPerPass) {
  // Seven versions that need hints, stored out of time order.
  std::vector<LocalHistoryVersion> versions;
  for (int t : {5, 1, 7, 3, 2, 6, 4}) versions.push_back(full_version("v" + std::to_string(t), t, "c" + std::to_string(t)));
  LocalHistory doc = doc_of(versions);

  ASSERT_TRUE(fill(doc));
  EXPECT_EQ(analysis_->computed_contents, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "c6"}));
  // Each got the hints before it in time as its previous operations.
  EXPECT_EQ(analysis_->previous_contents, (std::vector<std::string>{"", "c1", "c2", "c3", "c4", "c5"}));
  EXPECT_EQ(doc.versions[2].id, "v7");
  EXPECT_EQ(doc.versions[2].semantic_operations, std::nullopt);
  EXPECT_EQ(doc.versions[1].semantic_operations, hinted("c1"));

  // The next pass reads only the one still without hints; the others, whose hints are
  // now complete, get their differences from the version before them instead.
  analysis_->computed_contents.clear();
  ASSERT_TRUE(fill(doc));
  EXPECT_EQ(analysis_->computed_contents, std::vector<std::string>{"c7"});
  EXPECT_EQ(doc.versions[2].semantic_operations, hinted("c7"));
  EXPECT_EQ(doc.versions[1].semantic_operations, hinted("c1"));
  EXPECT_EQ(doc.versions[4].semantic_operations,
            (SemanticOperations{hinted("c2")[0], {{"opType", "adapter_diff_hint"}, {"from", "c1"}, {"to", "c2"}}}));
}

// Two versions of one id: the content read for each is the one a look-up of the id
// finds, the first stored, whichever of them the pass reaches first in time.
TEST_F(AdapterDiffHintsTest, AVersionSharingItsIdIsReadAsTheFirstOfThatId) {
  LocalHistory doc = doc_of({full_version("v1", 3, "stored first"), delta_version("v1", 1, "stored second")});
  ASSERT_TRUE(fill(doc));
  EXPECT_EQ(analysis_->computed_contents, (std::vector<std::string>{"stored first", "stored first"}));
}

TEST_F(AdapterDiffHintsTest, TheOldestAreReadFirstWhateverTheStoredOrder) {
  // Stored newest first (as a document is), or with two at one time: the oldest still
  // first, those of one time in their stored order.
  for (const auto& [times, read] : std::vector<std::pair<std::vector<int>, std::vector<std::string>>>{
           {{7, 6, 5, 4, 3, 2, 1}, {"c1", "c2", "c3", "c4", "c5", "c6"}},
           {{7, 6, 5, 5, 3, 2, 1}, {"c1", "c2", "c3", "c5a", "c5b", "c6"}}}) {
    analysis_->computed_contents.clear();
    std::vector<LocalHistoryVersion> stored;
    char twin = 'a';
    for (size_t i = 0; i < times.size(); ++i) {
      const int t = times[i];
      const bool tied = (i > 0 && times[i - 1] == t) || (i + 1 < times.size() && times[i + 1] == t);
      const std::string name = std::to_string(t) + (tied ? std::string(1, twin++) : "");
      stored.push_back(full_version("s" + name, t, "c" + name));
    }
    LocalHistory newest_first = doc_of(stored);
    ASSERT_TRUE(fill(newest_first));
    EXPECT_EQ(analysis_->computed_contents, read);
  }
}

// A long history's pass asks whether each version needs hints once: the answer given
// for a version is the one its successor in time compares against.
TEST_F(AdapterDiffHintsTest, EachVersionsNeedOfHintsIsAskedOnce) {
  std::vector<LocalHistoryVersion> versions;
  for (int t : {4, 1, 5, 3, 2}) {
    LocalHistoryVersion v = full_version("v" + std::to_string(t), t, "same");
    v.semantic_operations = hinted("same");  // complete hints, no difference between them
    versions.push_back(v);
  }
  LocalHistory doc = doc_of(versions);
  const LocalHistory before = doc;
  EXPECT_FALSE(fill(doc));
  EXPECT_EQ(doc, before);
  EXPECT_EQ(analysis_->diffs, 4);
  EXPECT_EQ(analysis_->needs_asked, 5);
  EXPECT_TRUE(analysis_->computed_contents.empty());
}

TEST_F(AdapterDiffHintsTest, AFailedReadStillUsesUpItsTurn) {
  std::vector<LocalHistoryVersion> versions;
  LocalHistoryVersion gone = bare_version("v0", 0);
  gone.snapshot_rel = version_snapshot_rel_path(drive_, file_, "v0");  // no file behind it
  versions.push_back(gone);
  LocalHistoryVersion slot = full_version("live_guard_slot", 1, "slot");  // never resolves
  versions.push_back(slot);
  for (int t = 2; t <= 6; ++t) versions.push_back(full_version("v" + std::to_string(t), t, "c" + std::to_string(t)));
  LocalHistory doc = doc_of(versions);
  ASSERT_TRUE(fill(doc));
  EXPECT_EQ(analysis_->computed_contents, (std::vector<std::string>{"c2", "c3", "c4", "c5"}));
  EXPECT_EQ(doc.versions[6].semantic_operations, std::nullopt);
}

// A version whose content was read for hints, which still lack what a readable
// document gives, holds all its content can give: it is not read again, the reads go
// to the versions after it, and a pass over a history read through changes nothing.
TEST_F(AdapterDiffHintsTest, AVersionWhoseContentWasReadIsNotReadAgain) {
  std::vector<LocalHistoryVersion> versions;
  for (int t = 1; t <= 6; ++t) versions.push_back(full_version("u" + std::to_string(t), t, "unreadable"));
  versions.push_back(full_version("v7", 7, "c7"));
  versions.push_back(full_version("v8", 8, "c8"));
  LocalHistory doc = doc_of(versions);

  ASSERT_TRUE(fill(doc));
  EXPECT_EQ(analysis_->computed_contents, std::vector<std::string>(6, "unreadable"));
  EXPECT_EQ(doc.versions[0].semantic_operations, (SemanticOperations{{{"opType", "adapter_hint"}}}));
  EXPECT_EQ(doc.versions[0].semantic_mode, "adapter");

  analysis_->computed_contents.clear();
  std::vector<size_t> changed;
  ASSERT_TRUE(local_history_fill_adapter_diff_hints(*state_, doc, config_, &changed));
  EXPECT_EQ(analysis_->computed_contents, (std::vector<std::string>{"c7", "c8"}));
  EXPECT_EQ(changed, (std::vector<size_t>{6, 7}));

  // The next pass adds the newest's differences from the one before (no read); then
  // nothing is left to change.
  analysis_->computed_contents.clear();
  changed.clear();
  ASSERT_TRUE(local_history_fill_adapter_diff_hints(*state_, doc, config_, &changed));
  EXPECT_EQ(changed, std::vector<size_t>{7});
  const LocalHistory read_through = doc;
  EXPECT_FALSE(fill(doc));
  EXPECT_EQ(doc, read_through);
  EXPECT_TRUE(analysis_->computed_contents.empty());
}

TEST_F(AdapterDiffHintsTest, DifferencesFromThePreviousVersionsHints) {
  const json mixed_case_diff = {{"opType", "Adapter_DIFF_Hint"}};
  LocalHistoryVersion a = bare_version("a", 1);
  a.semantic_operations = hinted("A");
  LocalHistoryVersion b = bare_version("b", 2);
  b.semantic_operations = SemanticOperations{hinted("B")[0], mixed_case_diff};
  LocalHistoryVersion c = bare_version("c", 3);
  c.semantic_operations = hinted("C");
  c.semantic_mode = "none";
  LocalHistoryVersion d = bare_version("d", 4);  // no operations: nothing to compare
  LocalHistoryVersion e = bare_version("e", 5);
  e.semantic_operations = hinted("E");
  LocalHistory doc = doc_of({c, a, e, b, d});

  ASSERT_TRUE(fill(doc));
  EXPECT_EQ(doc.versions[1], a);  // no version before it
  EXPECT_EQ(doc.versions[3], b);  // already holds a diff hint, in whatever case
  EXPECT_EQ(doc.versions[0].semantic_operations,
            (SemanticOperations{hinted("C")[0], {{"opType", "adapter_diff_hint"}, {"from", "B"}, {"to", "C"}}}));
  EXPECT_EQ(doc.versions[0].semantic_mode, "none");
  EXPECT_EQ(doc.versions[4], d);
  EXPECT_EQ(doc.versions[2], e);  // the version before it (d) has no hints
  EXPECT_EQ(analysis_->diffs, 1);
  EXPECT_TRUE(analysis_->computed_contents.empty());
}

// A version added newest of all to a history the pass changed nothing in: what
// adapter_diff_hints_leave_newest answers is what the whole pass over the longer
// history does (changes nothing, and ends where it says), whatever route the pass
// takes for it: a content read that fails, one that reads bytes, none left, the
// differences from the last version's hints (none, some).
TEST_F(AdapterDiffHintsTest, TheNewestAddedIsLeftAloneExactlyWhereThePassLeavesIt) {
  const json diff_hint = {{"opType", "adapter_diff_hint"}};
  LocalHistoryVersion settled = bare_version("s", 1);  // hints complete, differences taken
  settled.semantic_operations = SemanticOperations{hinted("A")[0], diff_hint};
  std::vector<LocalHistoryVersion> unread;  // six whose reads fail: no read left after them
  for (int t = 1; t <= 6; ++t) {
    LocalHistoryVersion v = bare_version("u" + std::to_string(t), t);
    v.snapshot_rel = version_snapshot_rel_path(drive_, file_, v.id);  // no file behind it
    unread.push_back(v);
  }
  LocalHistoryVersion missing = full_version("live_guard_slot", 10, "slot");  // never resolves
  LocalHistoryVersion same_hints = bare_version("n", 10);
  same_hints.semantic_operations = hinted("A");
  LocalHistoryVersion other_hints = bare_version("n", 10);
  other_hints.semantic_operations = hinted("B");
  // Content read at their captures, which gave hints that still need more.
  LocalHistoryVersion read_last = full_version("r", 1, "unreadable");
  read_last.semantic_operations = SemanticOperations{{{"opType", "adapter_hint"}}};
  LocalHistoryVersion read_newest = full_version("n", 10, "bytes");
  read_newest.semantic_operations = read_last.semantic_operations;
  struct Case {
    const char* what;
    std::vector<LocalHistoryVersion> base;
    LocalHistoryVersion newest;
    bool left;
  };
  const std::vector<Case> cases = {
      {"its read fails", {settled}, missing, true},
      {"its read gives bytes", {settled}, full_version("n", 10, "bytes"), false},
      {"no read left for it", unread, full_version("n", 10, "bytes"), true},
      {"no read left, no operations", unread, missing, true},
      {"the same hints as the last", {settled}, same_hints, true},
      {"hints other than the last's", {settled}, other_hints, false},
      {"hints after versions still without", unread, other_hints, true},
      {"its content read before, after a version read before", {read_last}, read_newest, true},
      {"its content read before, after complete hints", {settled}, read_newest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalHistory base = doc_of(c.base);
    AdapterHintPassEnd end;
    ASSERT_FALSE(local_history_fill_adapter_diff_hints(*state_, base, config_, nullptr, &end)) << "settled before";
    AdapterHintPassEnd derived = end;
    const bool left = adapter_diff_hints_leave_newest(*state_, drive_, file_, c.newest, config_, derived);
    EXPECT_EQ(left, c.left);
    std::vector<LocalHistoryVersion> longer = c.base;
    longer.push_back(c.newest);
    LocalHistory whole = doc_of(longer);
    AdapterHintPassEnd whole_end;
    const bool changed = local_history_fill_adapter_diff_hints(*state_, whole, config_, nullptr, &whole_end);
    EXPECT_EQ(changed, !c.left) << "the whole pass";
    if (!left) continue;
    EXPECT_EQ(derived.reads_left, whole_end.reads_left);
    EXPECT_EQ(derived.has_last, whole_end.has_last);
    EXPECT_EQ(derived.last_operations, whole_end.last_operations);
  }
}

}  // namespace
}  // namespace kelvo::history
