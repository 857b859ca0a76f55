/*
 * Tests path joining, trimming, UTF-8 checking and progress events in the command helpers. The
 * join cases form one table that goes through both the Result form and the optional form, so the
 * two must agree on each input. The progress tests pass in a handle that stores what it is given,
 * then read the stored events back as JSON.
 */
#include "app/command_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

const fs::path kBase = "/data/root";

struct JoinCase {
  const char* name;
  std::string relative;
  std::optional<fs::path> joined;  // none: refused
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JoinCase.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name << " \"" << c.relative << "\""; }

class JoinRelativeCheckedTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinRelativeCheckedTest, JoinsOrRefuses) {
  const JoinCase& c = GetParam();
  Result<fs::path> got = join_relative_checked(kBase, c.relative);
  std::optional<fs::path> got_opt = join_relative_checked_opt(kBase, c.relative);
  if (c.joined) {
    ASSERT_TRUE(got.ok()) << got.error();
    // Compared as text because path equality ignores doubled separators: "a//b/" must come out as
    // exactly "/data/root/a/b".
    EXPECT_EQ(got->generic_string(), c.joined->generic_string());
    ASSERT_TRUE(got_opt.has_value());
    EXPECT_EQ(got_opt->generic_string(), c.joined->generic_string());
  } else {
    ASSERT_FALSE(got.ok()) << "joined to " << got->string();
    EXPECT_EQ(got.error(), "invalid_path");
    EXPECT_FALSE(got_opt.has_value());
  }
}

// The lambda turns each case name into a test name, so names must be unique and alphanumeric. The
// two base cases expect no trailing slash, whereas kBase / "" would give "/data/root/".
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinRelativeCheckedTest,
    ::testing::Values(
        JoinCase{"ParentFirst", "../x", std::nullopt},
        JoinCase{"ParentInside", "a/../b", std::nullopt},
        JoinCase{"ParentInsideBackslashes", "a\\..\\b", std::nullopt},
        JoinCase{"ParentLast", "a/..", std::nullopt},
        JoinCase{"ParentAlone", "..", std::nullopt},
        JoinCase{"DriveAndRoot", "C:\\x", std::nullopt},
        JoinCase{"DriveWithoutRoot", "C:x", std::nullopt},
        JoinCase{"LowerCaseDrive", "d:/x", std::nullopt},
        JoinCase{"BackslashRoot", "\\x", std::nullopt},
        JoinCase{"NetworkPrefix", "\\\\server\\share\\x", std::nullopt},
        JoinCase{"SlashRoot", "/x", std::nullopt},
        JoinCase{"TwoLevels", "a/b", kBase / "a" / "b"},
        JoinCase{"BackslashSeparates", "a\\b", kBase / "a" / "b"},
        JoinCase{"DotIsNothing", "./a", kBase / "a"},
        JoinCase{"DotsInsideAName", "notes..old.json", kBase / "notes..old.json"},
        JoinCase{"ThreeDotsIsAName", ".../a", kBase / "..." / "a"},
        JoinCase{"EmptyComponentsAreSkipped", "a//b/", kBase / "a" / "b"},
        JoinCase{"EmptyIsTheBase", "", kBase},
        JoinCase{"DotAloneIsTheBase", ".", kBase}),
    [](const auto& info) { return std::string(info.param.name); });

// Trimming only decides whether the text is blank; " a " comes back with its spaces.
TEST(NonEmptyTrimmedOpt, BlankIsNoneElseUnchanged) {
  EXPECT_EQ(non_empty_trimmed_opt(std::nullopt), std::nullopt);
  EXPECT_EQ(non_empty_trimmed_opt(std::string("  ")), std::nullopt);
  EXPECT_EQ(non_empty_trimmed_opt(std::string("\u3000\u00A0\n")), std::nullopt);
  EXPECT_EQ(non_empty_trimmed_opt(std::string(" a ")), std::optional<std::string>(" a "));
}

TEST(TrimmedOwned, DropsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimmed_owned("\u00A0 x  y\u2029\t"), "x  y");
  EXPECT_EQ(trimmed_owned(" \u3000 "), "");
  // U+200B has zero width but lacks the Unicode White_Space property, so it is kept.
  EXPECT_EQ(trimmed_owned("\u200Bx"), "\u200Bx");
}

TEST(Utf8StrOpt, AcceptsOnlyValidUtf8) {
  // The explicit length 10 carries the text past its NUL, where a plain literal would end. U+D7FF
  // and U+E000 are the neighbours of the surrogate range, and U+10FFFF is the last code point.
  const std::vector<std::string> valid = {
      "",
      "plain",
      std::string("nul\0inside", 10),
      "\u00FC\u20AC\U0001F600",
      "\uD7FF\uE000\U0010FFFF",
  };
  for (const std::string& bytes : valid) {
    EXPECT_EQ(utf8_str_opt(bytes), std::optional<std::string>(bytes)) << bytes;
  }
  // Each entry breaks one rule of UTF-8. For example F4 90 80 80 would decode to 0x110000, one
  // past the last code point, and in E2 28 A1 the byte 28 is "(" and no continuation.
  const std::vector<std::pair<const char*, std::string>> invalid = {
      {"lone continuation", "a\x80"},
      {"two-byte overlong", "\xC0\x80"},
      {"three-byte overlong", "\xE0\x80\x80"},
      {"four-byte overlong", "\xF0\x80\x80\x80"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"cut short", "ok\xE2\x82"},
      {"missing continuation", "\xE2\x28\xA1"},
  };
  for (const auto& [what, bytes] : invalid) EXPECT_EQ(utf8_str_opt(bytes), std::nullopt) << what;
}

class RecordingHandle : public AppHandle {
 public:
  // The views are copied into strings because the test reads them after the emitting call has
  // returned.
  void emit(std::string_view event, std::string_view payload_json) override {
    events.emplace_back(std::string(event), std::string(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(OpenVersionProgressEmit, SendsPercentPayload) {
  RecordingHandle handle;
  // 255 is the largest uint8_t and must arrive as 255, not capped at 100.
  for (uint8_t percent : {uint8_t{0}, uint8_t{42}, uint8_t{255}}) {
    open_version_progress_emit(&handle, percent);
  }
  ASSERT_EQ(handle.events.size(), 3u);
  const int expected[] = {0, 42, 255};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(handle.events[i].first, "open-history-version-progress");
    auto payload = nlohmann::json::parse(handle.events[i].second);
    EXPECT_EQ(payload, nlohmann::json({{"percent", expected[i]}})) << handle.events[i].second;
  }
}

// There is nothing to inspect here: the test passes if the call returns without using the null
// handle.
TEST(OpenVersionProgressEmit, WithoutHandleDoesNothing) {
  open_version_progress_emit(nullptr, 50);
}

}  // namespace
}  // namespace kelvo
