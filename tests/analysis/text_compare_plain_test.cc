// Comparing versions of plain-text files: hunks with their location labels and
// context, the written result, and the "text_change" operations a version keeps.
#include "analysis/text_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/record_kit/record_io.h"

namespace kelvo::analysis {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// Builds an expected hunk for a plain file, which has the single container "plain:0". Left is the
// older text, right the newer; the last two lists are the context before and after.
TextCompareHunk plain_hunk(std::string kind, std::string label, std::string left, std::string right, Texts before,
                           Texts after) {
  return {std::move(kind), "plain:0", std::move(label), std::move(left), std::move(right), std::move(before),
          std::move(after)};
}

TEST(TextComparePlain, HunksCarryTheirLineOnTheirOwnSideWithTrimmedContext) {
  // Context is cut from the two nearest lines on either side, and blank ones are then dropped
  // without reaching further: in the "blank neighbours" case "x" stands three lines above the
  // change and is left out. A removal takes its number and context from the older version; an
  // addition or a change takes its context from the newer one, so "p1" is followed by "P2", not
  // "p2".
  struct Case {
    const char* what;
    std::string before, after;
    std::vector<TextCompareHunk> hunks;
  } cases[] = {
      {"a changed middle line is one change in place that keeps its line break",
       "one\ntwo\nthree\nfour\nfive", "one\ntwo\nTHREE\nfour\nfive",
       {plain_hunk("change", "줄 3", "three\n", "THREE\n", {"one", "two"}, {"four", "five"})}},
      {"a changed last line has no line break",
       "one\ntwo", "one\n2", {plain_hunk("change", "줄 2", "two", "2", {"one"}, {})}},
      {"a changed first line has no context before; context lines are trimmed",
       "a\n  b  \n\tc", "A\n  b  \n\tc", {plain_hunk("change", "줄 1", "a\n", "A\n", {}, {"b", "c"})}},
      {"blank neighbours are left out of the context",
       "x\n \n\nold\n\ny", "x\n \n\nnew\n\ny", {plain_hunk("change", "줄 4", "old\n", "new\n", {}, {"y"})}},
      {"an appended line is one added line", "one\ntwo\n", "one\ntwo\nthree\n",
       {plain_hunk("add", "줄 3", "", "three", {"one", "two"}, {})}},
      {"a line appended after a last line without line end is one added line", "one\ntwo", "one\ntwo\nthree",
       {plain_hunk("add", "줄 3", "", "three", {"one", "two"}, {})}},
      {"a line end added after the last line changes nothing", "one\ntwo", "one\ntwo\n", {}},
      {"a line end taken from the last line changes nothing", "one\ntwo\r\n", "one\ntwo", {}},
      {"lines of each side are counted on that side",
       "keep\ngone1\ngone2\nkeep2", "keep\nkeep2\nadded",
       {plain_hunk("remove", "줄 2", "gone1\n", "", {"keep"}, {"gone2", "keep2"}),
        plain_hunk("remove", "줄 3", "gone2\n", "", {"keep", "gone1"}, {"keep2"}),
        plain_hunk("add", "줄 3", "", "added", {"keep", "keep2"}, {})}},
      {"a stretch of three lines replaced by one is a change and two removals, in order",
       "a\nx\ny\nz\nb", "a\nX\nb",
       {plain_hunk("change", "줄 2", "x\n", "X\n", {"a"}, {"b"}),
        plain_hunk("remove", "줄 3", "y\n", "", {"a", "x"}, {"z", "b"}),
        plain_hunk("remove", "줄 4", "z\n", "", {"x", "y"}, {"b"})}},
      {"two changed lines are two changes, each old line beside its new one",
       "t\np1\np2\nend", "t\nP1\nP2\nend",
       {plain_hunk("change", "줄 2", "p1\n", "P1\n", {"t"}, {"P2", "end"}),
        plain_hunk("change", "줄 3", "p2\n", "P2\n", {"t", "P1"}, {"end"})}},
      {"a CRLF file is compared by its lines", "a\r\nb\r\n", "a\r\nc\r\n",
       {plain_hunk("change", "줄 2", "b", "c", {"a"}, {})}},
  };
  for (const Case& c : cases) {
    const auto result = text_compare_result("notes.txt", c.before, c.after);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->hunks, c.hunks) << c.what << "\n" << kit::to_json_pretty(*result);
    uint32_t added = 0, removed = 0, changed = 0;
    // The totals are counted from the expected hunks, so the stats are checked against the table
    // and not against the result's own list.
    for (const auto& h : c.hunks) (h.kind == "add" ? added : h.kind == "remove" ? removed : changed) += 1;
    // A plain file has one container, so the number of containers with changes is 0 or 1.
    EXPECT_EQ(result->stats, (TextCompareStats{added, removed, changed, c.hunks.empty() ? 0u : 1u})) << c.what;
  }
}

TEST(TextComparePlain, TheResultIsWrittenWithItsKeysInOrderAndEmptyContextLeftOut) {
  // The name has directories and an upper-case extension, and is still taken as plain text.
  const auto result = text_compare_result("a/b/README.MD", "first\nsecond", "first\nsecond\nthird");
  ASSERT_TRUE(result);
  // The empty "leftText" is written while the empty "contextAfter" is not, so a reader has to
  // accept a missing context key. The third line was appended after a line without line end, and
  // "second" still counts as unchanged context.
  EXPECT_EQ(kit::to_json_compact(*result),
            R"({"contentKind":"text","format":"plain","granularity":"line",)"
            R"("containers":[{"id":"plain:0","label":"본문","kind":"plain","changeCount":1}],)"
            R"("hunks":[{"kind":"add","containerId":"plain:0","locationLabel":"줄 3","leftText":"","rightText":"third",)"
            R"("contextBefore":["first","second"]}],)"
            R"("stats":{"added":1,"removed":0,"changed":0,"containersWithChanges":1}})");
}

TEST(TextComparePlain, IdenticalVersionsGiveAResultWithoutHunks) {
  // Equal versions give a result whose container has a count of 0. That differs from the empty
  // optional, which means that no comparison was possible.
  const auto result = text_compare_result("same.log", "x\ny\n", "x\ny\n");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->containers.size(), 1u);
  EXPECT_EQ(result->containers[0].change_count, 0u);
  EXPECT_TRUE(result->hunks.empty());
  EXPECT_EQ(result->stats, TextCompareStats{});
}

TEST(TextComparePlain, AContainerKeepsItsFirst48Hunks) {
  std::string after;
  for (int i = 1; i <= 300; ++i) after += "line " + std::to_string(i) + "\n";
  // An empty older version is accepted here, while text_change_operations gives nothing for one.
  const auto result = text_compare_result("big.txt", "", after);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->hunks.size(), 48u);
  EXPECT_EQ(result->containers[0].change_count, 48u);
  EXPECT_EQ(result->stats.added, 48u);
  EXPECT_EQ(result->hunks.back().location_label, "줄 48");
  EXPECT_EQ(result->hunks.back().right_text, "line 48\n");
}

TEST(TextComparePlain, FilesThatCannotBeComparedGiveNothing) {
  // The length is given because the text holds zero bytes, at the first of which a plain C string
  // would end. The literal is in two pieces because "a" is a hex digit and would otherwise be read
  // as part of the \xFE escape.
  const std::string utf16("\xFF\xFE" "a\0b\0", 6);
  const struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"notes.txt", utf16, "ab"},
      {"notes.txt", "ab", utf16},
      {"notes.markdown", "a", "b"},
      {"README", "a", "b"},
      {"photo.psd", "a", "b"},
  };
  // The first two names are comparable and fail by their content, on either side. The other three
  // fail by name, although their contents are plain ASCII.
  for (const auto& c : cases) EXPECT_FALSE(text_compare_result(c.name, c.before, c.after)) << c.name;
}

// The limit counts characters, not bytes, and the ellipsis is part of it: 241 letters become 239
// and "…", which is 240 again, while exactly 240 stay whole. White space at both ends goes away,
// including the ideographic space U+3000.
TEST(TextChangeSnippet, CollapsesWhiteSpaceAndCutsTo240Characters) {
  // Each of these characters takes three bytes in UTF-8, so a cut by bytes would keep far fewer of
  // them or split one.
  std::string hangul;
  for (int i = 0; i < 1000; ++i) hangul += "한";
  std::string hangul_239;
  for (int i = 0; i < 239; ++i) hangul_239 += "한";
  const std::pair<std::string, std::string> cases[] = {
      {"  a\t b\r\n c \u3000", "a b c"},
      {"\n\n", ""},
      {std::string(240, 'z'), std::string(240, 'z')},
      {std::string(241, 'z'), std::string(239, 'z') + "…"},
      {hangul, hangul_239 + "…"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_change_snippet(text), want) << text;
}

// Builds an expected operation with one side, where key is "before" or "after". A test of a
// changed line adds the other side itself. The order of the keys does not matter when json objects
// are compared.
json plain_op(const char* key, std::string snippet, std::string label) {
  return json{{"schema", 1}, {"opType", "text_change"}, {"source", "text_compare_save"}, {key, snippet},
              {"label", label}};
}

TEST(TextChangeOperations, OneOperationPerNonBlankChangedLine) {
  // "old line" and its replacement share one operation, with the white space of the new text
  // collapsed. "gone" has no non-blank text to stand beside it, so its operation has no "after"
  // key.
  const auto ops = text_change_operations("a.txt", "keep\nold line\ngone\n", "keep\n  new   line \n\n");
  ASSERT_TRUE(ops);
  json changed = plain_op("before", "old line", "줄 2");
  changed["after"] = "new line";
  EXPECT_EQ(*ops, (std::vector<json>{changed, plain_op("before", "gone", "줄 3")})) << "the blank new line is none";
  // The json type sorts its keys by name, which is why the text starts with "after" and not with
  // "schema".
  EXPECT_EQ(ops->front().dump(),
            R"({"after":"new line","before":"old line","label":"줄 2","opType":"text_change","schema":1,)"
            R"("source":"text_compare_save"})");
}

TEST(TextChangeOperations, EachNewVersionOfAFileWrittenNewestFirstGivesOneOperation) {
  std::string previous = "version 1\n";
  for (int v = 2; v <= 8; ++v) {
    const std::string next = "version " + std::to_string(v) + "\n" + previous;
    const auto ops = text_change_operations("diary.txt", previous, next);
    ASSERT_TRUE(ops) << v;
    ASSERT_EQ(ops->size(), 1u) << v;
    EXPECT_EQ((*ops)[0], plain_op("after", "version " + std::to_string(v), "줄 1")) << v;
    previous = next;
  }
}

TEST(TextChangeOperations, AppendingALineIsThatLineOnly) {
  // The older text lacks a final line end and the newer has one. That difference must not make
  // "one" a changed line.
  const auto ops = text_change_operations("diary.txt", "one", "one\ntwo\n");
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<json>{plain_op("after", "two", "줄 2")}));
}

TEST(TextChangeOperations, AtMostEightAndNoneForBlankOrUncomparableChanges) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "added " + std::to_string(i) + "\n";
  const auto eight = text_change_operations("list.md", "start\nend", "start\n" + twenty + "end");
  ASSERT_TRUE(eight);
  ASSERT_EQ(eight->size(), 8u);
  EXPECT_EQ(eight->back(), plain_op("after", "added 7", "줄 9"));

  const std::string long_line(1000, 'w');
  // The old line "x" stays as the second line, so the long line is a pure addition and its snippet
  // is found under "after".
  const auto cut = text_change_operations("a.txt", "x", long_line + "\nx");
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)[0]["after"], std::string(239, 'w') + "…");

  // With nothing to record, the answer is an empty optional and not an empty list, so callers need
  // to test it before they read from it.
  EXPECT_FALSE(text_change_operations("a.txt", "a\nb", "a\n\n   \nb")) << "only blank lines added";
  EXPECT_FALSE(text_change_operations("a.txt", "same", "same")) << "no hunk";
  EXPECT_FALSE(text_change_operations("a.txt", "", "new")) << "empty before";
  EXPECT_FALSE(text_change_operations("a.txt", "old", "")) << "empty after";
  EXPECT_FALSE(text_change_operations("a.bin", "old", "new")) << "not text-comparable";
}

}  // namespace
}  // namespace kelvo::analysis
