// Change summaries made from the labels of semantic operations.
#include "history/versions/adapter_hint_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace kelvo::history {
namespace {

using nlohmann::json;

json labelled(std::string_view type, std::string_view label) { return json{{"opType", type}, {"label", label}}; }

// Four distinct labels survive from nine entries: blank and non-string labels, an entry that is no
// object, a kind without labels and a repeat add nothing.
TEST(AdapterHintSummaryLines, JoinsDistinctLabelsAndCountsTheRest) {
  const std::vector<json> ops = {
      labelled("text_change", " 제목 수정 "),
      labelled("file_snapshot", "무시"),          // a kind without labels
      labelled(" layer_change ", "레이어 추가"),  // the kind is trimmed
      json{{"opType", "color_change"}, {"label", "  "}},
      json{{"opType", "color_change"}, {"label", 3}},
      "text_change",
      labelled("asset_change", "제목 수정"),  // a repeat
      labelled("timeline_change", "컷 이동"),
      labelled("adapter_diff_hint", "색 보정"),
  };
  struct Case {
    size_t lines;
    std::optional<std::string> want;
  };
  // The number of lines limits the labels shown, and the tail counts the others: 3 shown of 4
  // leaves 1. Zero still shows one label and leaves 3; with 4 or more there is no tail.
  const Case cases[] = {
      {3, "제목 수정 · 레이어 추가 · 컷 이동 · 외 1건"},
      {0, "제목 수정 · 외 3건"},
      {4, "제목 수정 · 레이어 추가 · 컷 이동 · 색 보정"},
      {10, "제목 수정 · 레이어 추가 · 컷 이동 · 색 보정"},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_hint_summary_lines(ops, c.lines), c.want) << c.lines;

  // No operations and no usable label both give no summary at all, not an empty string.
  EXPECT_EQ(adapter_hint_summary_lines(std::nullopt, 3), std::nullopt);
  EXPECT_EQ(adapter_hint_summary_lines(std::vector<json>{labelled("structured_data_hint", "x")}, 3), std::nullopt);
}

TEST(AdapterHintSummaryLines, CollectsAtMost24Labels) {
  std::vector<json> ops;
  for (int i = 0; i < 30; ++i) ops.push_back(labelled("field_apply_hint", "f" + std::to_string(i)));
  // Collecting stops at 24 of the 30 labels, so one shown leaves 23 and not 29.
  EXPECT_EQ(adapter_hint_summary_lines(ops, 1), "f0 · 외 23건");
}

TEST(AdapterHintSummaryLines, ThirtyLabelsShowThreeAndCountTheRestOfTwentyFour) {
  std::vector<json> ops;
  for (int i = 0; i < 30; ++i) ops.push_back(labelled("adapter_diff_hint", "d" + std::to_string(i)));
  EXPECT_EQ(adapter_hint_label_lines(ops).size(), 24u);
  EXPECT_EQ(adapter_hint_summary_lines(ops, 3), "d0 · d1 · d2 · 외 21건");
  // Labels are trimmed before they are compared, so these two are one.
  const std::vector<json> twice = {labelled("adapter_diff_hint", "텍스트 추가"),
                                   labelled("adapter_diff_hint", " 텍스트 추가 ")};
  EXPECT_EQ(adapter_hint_label_lines(twice), (std::vector<std::string>{"텍스트 추가"}));
  EXPECT_TRUE(adapter_hint_label_lines({labelled("ADAPTER_DIFF_HINT", "x")}).empty()) << "kinds compare exactly";
}

TEST(AdapterHintLabelText, LowerCasedLinesOrEmpty) {
  const std::vector<json> ops = {labelled("text_change", " Title ÉDITÉ "), labelled("adapter_diff_hint", "색상 변경 · Hero"),
                                 labelled("unlabelled_kind", "Skip")};
  // Labels are trimmed, lower-cased beyond ASCII too, and joined by line breaks; the separator dot
  // inside a label is left as it is.
  EXPECT_EQ(adapter_hint_label_text(ops), "title édité\n색상 변경 · hero");
  EXPECT_EQ(adapter_hint_label_text(std::nullopt), "");
  // A known kind with no label key adds no line, not even an empty one.
  EXPECT_EQ(adapter_hint_label_text(std::vector<json>{json{{"opType", "text_change"}}}), "");
}

}  // namespace
}  // namespace kelvo::history
