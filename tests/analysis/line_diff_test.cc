// The line comparison: line splitting, runs in text order, shortest edit scripts, and
// the bounded work past the first changes the caller needs.
#include "analysis/line_diff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace kelvo::analysis {
namespace {

using SplitLines = std::vector<std::string_view>;

// Checks how text is split into lines and how two texts are compared as runs of unchanged, removed
// and added lines. line_diff_rebuild replays the runs to recover both texts, which proves that no
// line is lost or misplaced, and line_diff_reference_distance computes the smallest possible
// number of changes independently. Small random texts are held to both checks. The larger tests
// cover the change limit, long stretches of differing lines and the running time.
TEST(SplitLinesKeepingEnds, EachLineKeepsItsTerminator) {
  // Empty text gives no lines, and a final terminator does not open another, empty line. In
  // "\r\r\n" the first \r ends a line by itself, while the second pairs with the \n.
  const std::pair<std::string_view, SplitLines> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"a\nb", {"a\n", "b"}},
      {"a\r\nb\rc\n\nd", {"a\r\n", "b\r", "c\n", "\n", "d"}},
      {"\r\r\n", {"\r", "\r\n"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_lines_keeping_ends(text), want) << text;
}

// The texts the runs describe, rebuilt: the before text from unchanged and removed
// runs, the after text from unchanged and added runs.
struct LineDiffRebuilt {
  std::string before, after;
  // Counts changed lines, not runs, so that it can be compared with the length of an edit script.
  size_t changes = 0;
};
LineDiffRebuilt line_diff_rebuild(const LineDiff& d) {
  LineDiffRebuilt r;
  // The next line of the after text. It has to be tracked because an unchanged run gives its
  // position in the before text only.
  size_t j = 0;
  for (const LineRun& run : d.runs) {
    for (size_t n = 0; n < run.count; ++n) {
      switch (run.kind) {
        case LineRunKind::unchanged:
          r.before += d.before_lines[run.first + n];
          EXPECT_EQ(d.before_lines[run.first + n], d.after_lines[j]);
          r.after += d.after_lines[j++];
          break;
        case LineRunKind::removed: r.before += d.before_lines[run.first + n], ++r.changes; break;
        case LineRunKind::added:
          // An added run gives its position in the after text, which must be exactly where the
          // replay stands. For a, b, c, d against a, X, Y, d, the first run moves j to 1, and the
          // added run starts at 1.
          EXPECT_EQ(run.first + n, j);
          r.after += d.after_lines[j++], ++r.changes;
          break;
      }
    }
  }
  return r;
}

// The length of the shortest edit script by the quadratic table.
size_t line_diff_reference_distance(const SplitLines& a, const SplitLines& b) {
  // Cell [i][j] holds the longest common subsequence of a from line i and b from line j. The extra
  // row and column of zeros stand for an exhausted text, and filling from the end means the cells
  // read are already done.
  std::vector<std::vector<size_t>> lcs(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  // Each line outside the common subsequence costs one removal or addition. Four lines against
  // four with two in common give 4 + 4 - 2 * 2 = 4.
  return a.size() + b.size() - 2 * lcs[0][0];
}

TEST(LineDiff, ReplacedLinesListTheirRemovalsFirst) {
  const LineDiff d = line_diff("a\nb\nc\nd", "a\nX\nY\nd");
  // Positions of removed and unchanged runs count in the before text, those of added runs in the
  // after text. Both middle runs therefore start at 1.
  const std::vector<LineRun> want = {{LineRunKind::unchanged, 0, 1},
                                     {LineRunKind::removed, 1, 2},
                                     {LineRunKind::added, 1, 2},
                                     {LineRunKind::unchanged, 3, 1}};
  EXPECT_EQ(d.runs, want);
}

TEST(LineDiff, TheLastLineWithoutTerminatorDiffersFromTheSameLineWithOne) {
  const LineDiff d = line_diff("a\nb", "a\nb\nc");
  const std::vector<LineRun> want = {
      {LineRunKind::unchanged, 0, 1}, {LineRunKind::removed, 1, 1}, {LineRunKind::added, 1, 2}};
  EXPECT_EQ(d.runs, want);
}

TEST(LineDiff, RandomTextsGetAShortestScriptThatRebuildsBoth) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 300; ++round) {
    // Few distinct lines so that many alignments tie.
    auto make = [&](size_t n) {
      std::string text;
      for (size_t i = 0; i < n; ++i) text += std::string(1, char('a' + rng() % 4)) + "\n";
      // About half of the non-empty texts lose their last terminator, so a final "a" meets "a\n"
      // and must count as different. The empty check comes first because pop_back on an empty
      // string is undefined.
      if (!text.empty() && rng() % 2) text.pop_back();
      return text;
    };
    const std::string before = make(rng() % 40), after = make(rng() % 40);
    const LineDiff d = line_diff(before, after);
    const LineDiffRebuilt r = line_diff_rebuild(d);
    ASSERT_EQ(r.before, before);
    ASSERT_EQ(r.after, after);
    ASSERT_EQ(r.changes, line_diff_reference_distance(d.before_lines, d.after_lines)) << before << "|" << after;
    for (size_t k = 1; k < d.runs.size(); ++k) {  // never an addition right before a removal
      ASSERT_FALSE(d.runs[k - 1].kind == LineRunKind::added && d.runs[k].kind == LineRunKind::removed);
    }
  }
}

TEST(LineDiff, TheFirstChangesUnderALimitMatchTheWholeComparison) {
  std::mt19937 rng(7);
  std::string before, after;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    before += line;
    if (rng() % 10 == 0) after += "new " + std::to_string(i) + "\n";
    if (rng() % 10 != 0) after += line;
  }
  const LineDiff whole = line_diff(before, after);
  const LineDiff limited = line_diff(before, after, 48);
  // Collects changed lines instead of runs, so a run cut short by the limit does not matter as
  // long as the first 48 lines agree.
  auto first_changes = [](const LineDiff& d) {
    std::vector<std::string_view> out;
    for (const LineRun& run : d.runs) {
      for (size_t n = 0; n < run.count && out.size() < 48; ++n) {
        if (run.kind == LineRunKind::removed) out.push_back(d.before_lines[run.first + n]);
        if (run.kind == LineRunKind::added) out.push_back(d.after_lines[run.first + n]);
      }
    }
    return out;
  };
  // Guards the comparison below, which would also hold if both lists were empty.
  ASSERT_EQ(first_changes(whole).size(), 48u);
  EXPECT_EQ(first_changes(limited), first_changes(whole));
  // Fewer runs show that the limited comparison left out detail past the changes it was asked for.
  EXPECT_LT(limited.runs.size(), whole.runs.size());
}

TEST(LineDiff, StretchesBeyondTheExactSearchStillRebuildBothTexts) {
  std::mt19937 rng(11);
  std::string before, after;
  for (int i = 0; i < 30000; ++i) {
    const std::string shared = "shared " + std::to_string(i) + "\n";
    // One line in three is shared, 10000 in all. The other 20000 positions hold an "old" line
    // against a "new" one, which can never match, so the shortest script has 20000 removals and
    // 20000 additions.
    if (i % 3 == 0) {
      before += shared;
      after += shared;
    } else {
      before += "old " + std::to_string(rng() % 5000) + "\n";
      after += "new " + std::to_string(rng() % 5000) + "\n";
    }
  }
  const LineDiff d = line_diff(before, after);
  const LineDiffRebuilt r = line_diff_rebuild(d);
  EXPECT_EQ(r.before, before);
  EXPECT_EQ(r.after, after);
  // Every shared line is kept: the split never gives up on lines both texts hold here.
  EXPECT_EQ(r.changes, 40000u);
  for (size_t k = 1; k < d.runs.size(); ++k) {
    ASSERT_FALSE(d.runs[k - 1].kind == LineRunKind::added && d.runs[k].kind == LineRunKind::removed);
  }
}

TEST(LineDiff, TextsSharingNothingAreComparedInBoundedTime) {
  // With no common line, a full script would need 600000 changes, and the quadratic table used
  // above would need about 90 billion cells.
  std::string before, after;
  for (int i = 0; i < 300000; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const LineDiff d = line_diff(before, after, 48);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  ASSERT_FALSE(d.runs.empty());
  EXPECT_EQ(d.runs.front().kind, LineRunKind::removed);
  EXPECT_EQ(d.runs.front().first, 0u);
  // The opening removal must alone fill the limit of 48 changes; nothing is asked of the runs
  // after it.
  EXPECT_GE(d.runs.front().count, 48u);
}

}  // namespace
}  // namespace kelvo::analysis
