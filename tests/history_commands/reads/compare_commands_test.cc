// The two version comparison commands through the real dispatcher, on versions
// recorded by real captures: which files qualify (and that the others are answered
// before the lock is taken), the order of the two versions, the refusals, and versions
// whose stored content is gone or over the cap.
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "analysis/office_zip_fixture.h"
#include "core/data_paths.h"
#include "history_commands/history_edits_fixture.h"
#include "history_commands/reads/compare_commands.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTextCompare = "history_get_text_compare_result";
constexpr const char* kTimelineCompare = "history_get_timeline_compare_result";

// The tests record versions with capture, which returns the new version's id, and compare two of
// them by id. Some then alter what lies behind an id, the snapshot file or the history entry, to
// see how the comparison treats content it cannot read as recorded.
class CompareCommandsTest : public HistoryEditsTest {
 protected:
  nlohmann::json compare_args(const std::string& file, const std::string& source, const std::string& target) {
    return args({{"fileName", file}, {"sourceVersionId", source}, {"targetVersionId", target}});
  }
  // The exception leaves the block while the guard is alive, so the lock is given up during
  // unwinding, and that is what marks it broken. The catch keeps the exception from ending the
  // test.
  void break_io_lock() {
    try {
      auto guard = env_.state->io_lock->lock();
      throw std::runtime_error("a holder died");
    } catch (const std::runtime_error&) {
    }
  }
  // Removes the snapshot file and leaves the history entry, so the id is still found. A failed
  // ASSERT returns from this helper alone; the calling test carries on.
  void delete_stored_content(const std::string& file, const std::string& id) {
    const auto version = version_in(history_of(file), id);
    ASSERT_TRUE(version.has_value());
    auto stored = resolve_data_path(root_.path(), version->snapshot_rel);
    ASSERT_TRUE(stored.ok());
    // remove returns false when there was no file, so the assertion also proves that the snapshot
    // existed.
    ASSERT_TRUE(fs::remove(*stored)) << *stored;
  }
};

TEST_F(CompareCommandsTest, TextVersionsGiveTheirChangedLinesSourceBeforeTarget) {
  // The upper-case extension shows that qualifying does not depend on case.
  const std::string v1 = capture("Notes.TXT", "title\nfirst draft\nend\n");
  const std::string v2 = capture("Notes.TXT", "title\nsecond draft\nend\n");

  const auto forward = ok(kTextCompare, compare_args("Notes.TXT", v1, v2));
  ASSERT_TRUE(forward.is_object()) << forward;
  EXPECT_EQ(forward["contentKind"], "text");
  ASSERT_EQ(forward["hunks"].size(), 1u) << forward;
  EXPECT_EQ(forward["hunks"][0]["kind"], "change");
  EXPECT_EQ(forward["hunks"][0]["leftText"], "first draft\n");
  EXPECT_EQ(forward["hunks"][0]["rightText"], "second draft\n");
  EXPECT_EQ(forward["hunks"][0]["contextBefore"], nlohmann::json::array({"title"}));
  // A replaced line counts once as changed and not also as one added and one removed.
  EXPECT_EQ(forward["stats"], (nlohmann::json{{"added", 0}, {"removed", 0}, {"changed", 1}, {"containersWithChanges", 1}}));

  const auto backward = ok(kTextCompare, compare_args("Notes.TXT", v2, v1));
  ASSERT_EQ(backward["hunks"].size(), 1u) << backward;
  EXPECT_EQ(backward["hunks"][0]["leftText"], "second draft\n") << "the source is the before side";
  EXPECT_EQ(backward["hunks"][0]["rightText"], "first draft\n");

  // A version may be compared with itself; the answer is an object with no hunks, not null.
  const auto same = ok(kTextCompare, compare_args("Notes.TXT", v2, v2));
  EXPECT_EQ(same["hunks"], nlohmann::json::array());
}

// What a designer does to a text or a Word document, and what the comparison must
// name: only the line or paragraph that changed, in its place.
TEST_F(CompareCommandsTest, AComparisonNamesOnlyWhatChanged) {
  // The outer list holds paragraphs and the inner one the text runs of a paragraph. Two runs must
  // come out as one line, which the case with "The draft is due" and "Monday." relies on.
  const auto docx = [](const std::vector<std::vector<std::string>>& paragraphs) {
    return zip_archive_bytes({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word_part_xml(paragraphs)}});
  };
  using Stats = std::array<int, 3>;  // added, removed, changed
  // A differing final line end is not a change: "one\ntwo" against "one\ntwo\nthree\n" reports the
  // third line and leaves "two" alone. The last line is also shown without its line end, hence
  // "three", while an inner line keeps it, as in "two\n". Neighbouring changed paragraphs give a
  // hunk apiece, numbered from 1.
  const struct {
    const char* what;
    const char* file;
    std::string before, after;
    Stats stats;
    std::vector<std::array<std::string, 4>> hunks;  // kind, location, left, right
  } cases[] = {
      {"a line appended", "log.txt", "one\ntwo\n", "one\ntwo\nthree\n", {1, 0, 0}, {{"add", "줄 3", "", "three"}}},
      {"a line appended after a last line without line end", "log.txt", "one\ntwo", "one\ntwo\nthree\n",
       {1, 0, 0}, {{"add", "줄 3", "", "three"}}},
      {"a line changed", "log.txt", "one\ntwo\nthree\n", "one\n2\nthree\n", {0, 0, 1},
       {{"change", "줄 2", "two\n", "2\n"}}},
      {"the final line end added", "log.txt", "one\ntwo", "one\ntwo\n", {0, 0, 0}, {}},
      {"the final line end taken away", "log.txt", "one\ntwo\n", "one\ntwo", {0, 0, 0}, {}},
      {"a paragraph of a Word document changed", "letter.docx",
       docx({{"Dear team,"}, {"The draft is due", "Monday."}, {"Thanks"}}),
       docx({{"Dear team,"}, {"The draft is due", "Friday."}, {"Thanks"}}), {0, 0, 1},
       {{"change", "줄 2", "The draft is dueMonday.\n", "The draft is dueFriday.\n"}}},  // runs are joined trimmed
      {"two paragraphs of a Word document changed", "letter.docx", docx({{"a"}, {"b"}, {"c"}, {"d"}}),
       docx({{"a"}, {"B"}, {"C"}, {"d"}}), {0, 0, 2}, {{"change", "줄 2", "b\n", "B\n"}, {"change", "줄 3", "c\n", "C\n"}}},
      {"a paragraph appended to a Word document", "letter.docx", docx({{"a"}, {"b"}}), docx({{"a"}, {"b"}, {"c"}}),
       {1, 0, 0}, {{"add", "줄 3", "", "c"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Cases share names such as log.txt, and a common file would gather all their versions in one
    // history. The number goes in front so that the extension, which decides whether the file
    // qualifies, stays at the end.
    const std::string file = std::to_string(++n) + "-" + c.file;  // a file of its own per case
    const std::string v1 = capture(file, c.before);
    const std::string v2 = capture(file, c.after);
    const auto result = ok(kTextCompare, compare_args(file, v1, v2));
    ASSERT_TRUE(result.is_object()) << c.what << ": " << result;
    EXPECT_EQ(result["stats"]["added"], c.stats[0]) << c.what << ": " << result;
    EXPECT_EQ(result["stats"]["removed"], c.stats[1]) << c.what;
    EXPECT_EQ(result["stats"]["changed"], c.stats[2]) << c.what;
    // This one must be an ASSERT, because the loop below indexes the result by the expected count.
    ASSERT_EQ(result["hunks"].size(), c.hunks.size()) << c.what << ": " << result;
    for (size_t i = 0; i < c.hunks.size(); ++i) {
      const auto& hunk = result["hunks"][i];
      EXPECT_EQ(hunk["kind"], c.hunks[i][0]) << c.what << " #" << i;
      EXPECT_EQ(hunk["locationLabel"], c.hunks[i][1]) << c.what << " #" << i;
      EXPECT_EQ(hunk["leftText"], c.hunks[i][2]) << c.what << " #" << i;
      EXPECT_EQ(hunk["rightText"], c.hunks[i][3]) << c.what << " #" << i;
    }
  }
}

TEST_F(CompareCommandsTest, TimelineProjectsGiveTheirClipChangesAndMediaWarnings) {
  // The clip keeps its name, ref and duration while its offset goes from 1s to 3s, so the expected
  // block is a single move from 1000 to 3000 ms. The media path differs between the versions as
  // well, and that shows in the warnings, not as another block.
  const std::string v1 = capture("cut.FCPXML", R"(<fcpxml><asset-clip name="Shot" ref="r1" offset="1s" duration="2s"/>)"
                                               R"(<asset src="file:///m/old.mov"/></fcpxml>)");
  const std::string v2 = capture("cut.FCPXML", R"(<fcpxml><asset-clip name="Shot" ref="r1" offset="3s" duration="2s"/>)"
                                               R"(<asset src="file:///m/new.mov"/></fcpxml>)");
  const auto result = ok(kTimelineCompare, compare_args("cut.FCPXML", v1, v2));
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_EQ(result["contentKind"], "timeline");
  EXPECT_EQ(result["format"], "fcpxml");
  ASSERT_EQ(result["blocks"].size(), 1u) << result;
  EXPECT_EQ(result["blocks"][0]["kind"], "move");
  EXPECT_EQ(result["blocks"][0]["leftStartMs"], 1000.0);
  EXPECT_EQ(result["blocks"][0]["rightStartMs"], 3000.0);
  EXPECT_EQ(result["stats"]["mediaWarnings"], 2) << result;
  // The same two versions, which do exist, give null from the text command: the file name alone
  // settles it.
  EXPECT_EQ(ok(kTextCompare, compare_args("cut.FCPXML", v1, v2)), nlohmann::json()) << "not a text document";
}

TEST_F(CompareCommandsTest, FilesThatDoNotQualifyAreNullBeforeAnyLockOrLookup) {
  // With the lock broken first, a command that got as far as taking it would answer io_error, so a
  // null shows that it stopped earlier.
  break_io_lock();
  // Each command is also given a name that suits the other one. In "folder.prproj/README" the
  // extension belongs to the folder and does not count for the file.
  const struct {
    const char* command;
    const char* file;
  } unqualified[] = {
      {kTextCompare, "archive.tar.gz"},     // only the last extension counts
      {kTimelineCompare, "archive.tar.gz"},
      {kTextCompare, "cut.PRPROJ"},
      {kTimelineCompare, "Notes.TXT"},
      {kTextCompare, "README"},              // no extension
      {kTimelineCompare, "folder.prproj/README"},
      {kTextCompare, " photo.psd "},
  };
  for (const auto& c : unqualified) {
    EXPECT_EQ(ok(c.command, compare_args(c.file, "ev_none", "ev_other")), nlohmann::json()) << c.command << " " << c.file;
  }
  // The counterpart to the loop: names that qualify do reach the lock and fail on it, which
  // confirms that it really is broken.
  EXPECT_EQ(rejected(kTextCompare, compare_args("Notes.TXT", "ev_none", "ev_other")), "io_error");
  EXPECT_EQ(rejected(kTimelineCompare, compare_args("cut.PRPROJ", "ev_none", "ev_other")), "io_error");
  EXPECT_FALSE(fs::exists(root_.path() / "History")) << "nothing was read or made for an unqualified file";
}

TEST_F(CompareCommandsTest, IdsMustNameVersionsOfTheFileExactly) {
  const std::string v1 = capture("story.md", "# one\n");
  const std::string v2 = capture("story.md", "# two\n");
  const std::string other = capture("other.md", "# elsewhere\n");
  // Either side can be the unknown one. The id from other.md is valid in its own history, so the
  // lookup must stay within the named file.
  const struct {
    std::string source, target;
  } missing[] = {
      {v1, "ev_not_here"},
      {"ev_not_here", v2},
      {v1, other},                  // a version of another file
      {v1, "live_guard_slot"},
  };
  for (const auto& c : missing) {
    EXPECT_EQ(rejected(kTextCompare, compare_args("story.md", c.source, c.target)), "version_not_found")
        << c.source << " / " << c.target;
  }
  std::string upper = v2;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id without lower-case letters would be unchanged by the loop and would rightly be found, so
  // the check is skipped then.
  if (upper != v2) {
    EXPECT_EQ(rejected(kTextCompare, compare_args("story.md", v1, upper)), "version_not_found") << "case counts";
  }
  EXPECT_TRUE(ok(kTextCompare, compare_args("story.md", " " + v1 + " ", v2)).is_object()) << "ids are trimmed";
}

TEST_F(CompareCommandsTest, BadArgumentsAreRefusedEvenForFilesThatDoNotQualify) {
  const std::string v1 = capture("story.md", "# one\n");
  const std::string long_id(8193, 'a');
  // Refused are ids starting with "path:", blank ids, an id of 8193 characters and a blank file
  // name. The archive.tar.gz row fixes the order: a bad id is reported even where the file name
  // alone would have given null.
  const struct {
    const char* file;
    std::string source, target;
  } refused[] = {
      {"story.md", "path:/tmp/story.md", v1},
      {"story.md", v1, "path:x"},
      {"story.md", "  ", v1},
      {"story.md", v1, long_id},
      {"archive.tar.gz", "path:x", "ev_a"},
      {"  ", v1, v1},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(rejected(kTextCompare, compare_args(c.file, c.source, c.target)), "invalid_input") << c.source;
    // story.md is no timeline project, yet the answer is invalid_input and not null, so here too
    // the arguments are checked first.
    EXPECT_EQ(rejected(kTimelineCompare, compare_args(c.file, c.source, c.target)), "invalid_input") << c.source;
  }
  // The arguments are written out in full to carry a blank driveId, which compare_args offers no
  // way to set.
  EXPECT_EQ(rejected(kTextCompare, {{"driveId", " "}, {"fileName", "story.md"}, {"sourceVersionId", v1},
                                    {"targetVersionId", v1}}),
            "invalid_input");
}

TEST_F(CompareCommandsTest, AVersionWhoseStoredContentIsGoneComparesAsEmpty) {
  const std::string v1 = capture("lines.txt", "alpha\n");
  const std::string v2 = capture("lines.txt", "alpha\nbeta\n");
  delete_stored_content("lines.txt", v1);

  const auto result = ok(kTextCompare, compare_args("lines.txt", v1, v2));
  ASSERT_TRUE(result.is_object()) << result;
  // Against an empty source both lines of v2 are new, and each line gets its own hunk. An
  // unchanged alpha would have left one.
  ASSERT_EQ(result["hunks"].size(), 2u) << result;
  EXPECT_EQ(result["hunks"][0]["kind"], "add");
  EXPECT_EQ(result["hunks"][0]["rightText"], "alpha\n");
  // Comparing four characters leaves open whether the last line is shown with its line end.
  EXPECT_EQ(result["hunks"][1]["rightText"].get<std::string>().substr(0, 4), "beta");
  EXPECT_EQ(result["stats"]["removed"], 0);

  const auto reverse = ok(kTextCompare, compare_args("lines.txt", v2, v1));
  // With the sides swapped, the same two lines count as removed.
  EXPECT_EQ(reverse["stats"]["removed"], 2) << reverse;
  EXPECT_EQ(reverse["stats"]["added"], 0);
}

// A stored snapshot with one byte changed (its length kept) fails its hash check: the
// comparison answers that code, whichever side the version is on, and never shows the
// version as empty or as the damaged bytes.
TEST_F(CompareCommandsTest, AVersionWhoseStoredContentIsDamagedAnswersItsCode) {
  const std::string v1 = capture("draft.txt", "alpha\n");
  const std::string v2 = capture("draft.txt", "alpha\nbeta\n");
  const auto version = version_in(history_of("draft.txt"), v1);
  ASSERT_TRUE(version.has_value());
  auto stored = resolve_data_path(root_.path(), version->snapshot_rel);
  ASSERT_TRUE(stored.ok());
  // Write permission is added first, since opening the snapshot for writing would fail if it were
  // stored read-only.
  fs::permissions(*stored, fs::perms::owner_write, fs::perm_options::add);
  // "alphA\n" has six bytes like "alpha\n", so the size gives nothing away. The stream is a
  // temporary that closes at the end of this statement, so the bytes are in the file before the
  // comparison reads it.
  std::ofstream(*stored, std::ios::binary | std::ios::trunc) << "alphA\n";

  EXPECT_EQ(rejected(kTextCompare, compare_args("draft.txt", v1, v2)), "version_content_corrupt");
  EXPECT_EQ(rejected(kTextCompare, compare_args("draft.txt", v2, v1)), "version_content_corrupt");
  // The undamaged version still compares, so one bad snapshot does not block the rest of the
  // file's history.
  const auto whole = ok(kTextCompare, compare_args("draft.txt", v2, v2));
  EXPECT_EQ(whole["hunks"], nlohmann::json::array());
}

// A stored snapshot one byte over the cap (sparse, and with no content hash to fail
// first) is read as no content at all.
TEST_F(CompareCommandsTest, AVersionOverTheContentCapComparesAsEmpty) {
  const std::string v1 = capture("big.txt", "small\n");
  const std::string v2 = capture("big.txt", "after\n");
  const auto version = version_in(history_of("big.txt"), v1);
  ASSERT_TRUE(version.has_value());
  auto stored = resolve_data_path(root_.path(), version->snapshot_rel);
  ASSERT_TRUE(stored.ok());
  // Growing the file by resizing avoids writing that much data. One byte above the cap is the
  // smallest size that must be turned away.
  fs::resize_file(*stored, kelvo::history_commands::kCompareContentCap + 1);
  // The resized file no longer matches its recorded hash. Clearing the hash for v1 alone lets the
  // size decide; otherwise the comparison could end in version_content_corrupt as in the test
  // above.
  edit_history("big.txt", [&](history::LocalHistory& doc) {
    for (auto& v : doc.versions) {
      if (v.id == v1) v.content_hash.reset();
    }
  });

  const auto result = ok(kTextCompare, compare_args("big.txt", v1, v2));
  ASSERT_TRUE(result.is_object()) << result;
  // Had the old content still been read, "small" would appear as removed or changed.
  EXPECT_EQ(result["stats"]["removed"], 0) << "the oversized side is empty";
  EXPECT_EQ(result["stats"]["added"], 1);
  ASSERT_EQ(result["hunks"].size(), 1u);
  EXPECT_EQ(result["hunks"][0]["rightText"], "after");
}

}  // namespace
}  // namespace kelvo::testing
