// The rules several history commands share: the checked join of a file name onto a
// drive folder and the short label a summary quotes a version by.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_commands/history_command_support.h"

namespace kelvo {
namespace {

// Runs tables of inputs through the two helpers and compares each result with the expected path,
// error code or label. The join must give either a path below the folder or "invalid_path"; the
// label must give a short text or none.
TEST(JoinRelativeChecked, JoinsNamesBelowTheFolderAndRefusesEveryOtherPath) {
  const std::filesystem::path folder = "/drives/studio";
  struct JoinCase {
    const char* relative;
    const char* joined;  // null: "invalid_path"
  };
  // Dots matter only as a whole path part, so "notes..old.txt" passes. "art/../../outside.txt"
  // steps into art, back to the folder and then above it, so it is refused. Backslashes count as
  // separators too.
  const JoinCase cases[] = {
      {"art/cover.psd", "/drives/studio/art/cover.psd"},
      {"notes..old.txt", "/drives/studio/notes..old.txt"},
      {"/etc/passwd", nullptr},  // operator/ alone would replace the folder
      {"\\etc\\passwd", nullptr},
      {"../outside.txt", nullptr},
      {"art/../../outside.txt", nullptr},
      {"art\\..\\..\\outside.txt", nullptr},
      {"C:\\x", nullptr},
  };
  for (const JoinCase& c : cases) {
    auto joined = history_commands::join_relative_checked(folder, c.relative);
    if (c.joined) {
      ASSERT_TRUE(joined.ok()) << c.relative;
      EXPECT_EQ(joined->string(), c.joined) << c.relative;
    } else {
      ASSERT_FALSE(joined.ok()) << c.relative;
      EXPECT_EQ(joined.error(), "invalid_path") << c.relative;
    }
  }
}

TEST(ShortLabelFromText, KeepsThirtyOneCharactersOfTheSummaryOrElseTheNote) {
  struct Case {
    std::optional<std::string> summary;
    std::string note;
    std::optional<std::string> label;
  };
  const std::string forty(40, 'x');
  const std::string thirty_one(31, 'y');
  // Each of these characters takes three bytes in UTF-8, so 31 of them are 93 bytes and a byte
  // limit would cut them.
  const std::string korean_31 = [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "색";
    return s;
  }();
  // Forty characters become 31 plus "...", while exactly 31 stay whole. A blank summary falls
  // through to the note.
  const std::vector<Case> cases = {
      {std::nullopt, forty, std::string(31, 'x') + "..."},
      {std::nullopt, thirty_one, thirty_one},
      {std::nullopt, korean_31, korean_31},  // characters, not bytes
      {korean_31 + "!", "", korean_31 + "..."},
      {"  Color \t\n  fix  ", "ignored", std::string("Color fix")},
      {"   ", " the  note ", std::string("the note")},
      {std::nullopt, "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    history::LocalHistoryVersion v;
    if (c.summary) v.summary = *c.summary;
    v.note = c.note;
    EXPECT_EQ(history_commands::short_label_from_text(&v), c.label) << c.summary.value_or("-") << "|" << c.note;
  }
  // A null version is accepted and gives no label.
  EXPECT_EQ(history_commands::short_label_from_text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace kelvo
