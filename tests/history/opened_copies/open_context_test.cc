// The open-version context on a real data root: loading, the eight-hour expiry, begin
// and the updates of ids, branch and name.
#include "history/opened_copies/open_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "history/branch_test_versions.h"
#include "history/location/stable_file_ids.h"
#include "history/open_context_fixture.h"
#include "support/stamp_wait.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::kOpenContextT0;

// Runs the open-version context operations against a record file on disk and a clock set by hand,
// then checks both the answer and what the file holds afterwards. A typical test writes the record
// built here, moves the clock, calls one operation with the fixture's state and reads the result
// back as fields or raw bytes. Age is the clock's time less the record's opening time, so both
// must be set before the call. Operations may rewrite or delete the record, which is why loops
// write it again for each case. The path helpers and the branch head checks need no record.
OpenContext poster_record(uint64_t opened_at_ms = kOpenContextT0) {
  OpenContext r;
  r.drive_id = "drive_local_1";
  r.file_name = "art/poster.psd";
  r.opened_at_ms = opened_at_ms;
  r.opened_from_version_id = "ev_1";
  r.branch_id = "main";
  r.opened_path = "/work/art/poster.psd";
  r.ignore_initial_materialization_write = true;
  return r;
}

class OpenContextOps : public testing::OpenContextTest {};

// Each changing operation and open_context_for_path on the poster record; true when
// it acted on the record.
struct ExpiryCase {
  std::string name;
  std::function<bool(const AppState&)> acts;
};

// The operations that return a result with a bool turn an error into false here, so a failed call
// counts as not having acted.
std::vector<ExpiryCase> expiry_cases() {
  return {
      {"set opened path", [](const AppState& s) { return open_context_set_opened_path(s, "/w/b.psd").value_or(false); }},
      {"touch",
       [](const AppState& s) {
         // Touch reports success even when there is no record, so its status alone proves nothing.
         // Loading again and finding "ev_2" shows that the record was really changed; after an
         // expiry the load fails and the answer is false.
         return open_context_touch(s, "ev_2").ok() && open_context_load(s).ok() &&
                open_context_load(s)->opened_from_version_id == "ev_2";
       }},
      {"update ids",
       [](const AppState& s) { return open_context_update_ids(s, "drive_local_1", "art/poster.psd", "ev_2").value_or(false); }},
      {"set branch",
       [](const AppState& s) {
         return open_context_set_branch(s, "drive_local_1", "art/poster.psd", "take/a").value_or(false);
       }},
      {"rename",
       [](const AppState& s) {
         return open_context_rename_file(s, "drive_local_1", "art/poster.psd", "art/poster2.psd").value_or(false);
       }},
      {"note write", [](const AppState& s) { return open_context_note_write(s, "/work/art/poster.psd").value_or(false); }},
      {"for path", [](const AppState& s) { return open_context_for_path(s, "/x/poster.psb").has_value(); }},
  };
}

TEST_F(OpenContextOps, EightHoursToTheMillisecondThenTheNextOperationClearsTheRecord) {
  for (const auto& c : expiry_cases()) {
    write_record(poster_record());
    // Eight hours are 8 * 60 * 60 * 1000 = 28,800,000 ms, and the limit itself still counts as
    // fresh.
    clock_->set_wall_ms(kOpenContextT0 + 28'800'000);
    EXPECT_TRUE(c.acts(state_)) << c.name << ": exactly eight hours old is fresh";
    EXPECT_TRUE(record_exists()) << c.name;

    // The operation above may have refreshed the opening time. Without a new record, touch would
    // have left one opened at T0 + 28,800,000, which is just 1 ms old at the next clock setting
    // and would not expire.
    write_record(poster_record());
    clock_->set_wall_ms(kOpenContextT0 + 28'800'001);
    EXPECT_FALSE(c.acts(state_)) << c.name;
    EXPECT_FALSE(record_exists()) << c.name << ": the expired record is deleted";
    clock_->set_wall_ms(kOpenContextT0);
  }
}

TEST_F(OpenContextOps, AnOpeningTimeInTheFutureOrAClockBefore1970CountsAsFresh) {
  // Opened one hour ahead of the clock, so the age is negative. An unsigned subtraction would wrap
  // to a huge age and expire the record.
  write_record(poster_record(kOpenContextT0 + 3'600'000));
  EXPECT_TRUE(open_context_update_ids(state_, "drive_local_1", "art/poster.psd", "ev_2").value_or(false));
  EXPECT_EQ(stored().opened_at_ms, uint64_t(kOpenContextT0 + 3'600'000)) << "update ids keeps the time";

  // With the clock at -86,400,000 and the opening at 5, the signed age is -86,400,005 ms, which is
  // still fresh.
  write_record(poster_record(5));
  clock_->set_wall_ms(-86'400'000);  // the day before 1970
  EXPECT_TRUE(open_context_set_branch(state_, "drive_local_1", "art/poster.psd", "take/b").value_or(false));
  EXPECT_EQ(stored().opened_at_ms, 0u) << "a time before 1970 is written as 0";
  // The clock is still before 1970 and the stored time is now 0, so a record written under such a
  // clock stays usable.
  EXPECT_TRUE(open_context_matches_opened_path(stored(), "/work/art/poster.psd", *clock_));
}

TEST_F(OpenContextOps, TheQuestionsAnswerNoForAnExpiredRecordAndLeaveIt) {
  // The name has the save temporary form, the file's stem followed by "_kelvo_new" and the same
  // extension. The copy path question requires that form and a file that exists.
  const fs::path copy = home_.path() / "poster_kelvo_new.psd";
  testing::put(copy, "bytes");
  OpenContext record = poster_record();
  record.opened_path = copy.string();
  write_record(record);
  EXPECT_EQ(open_context_copy_path_for(state_, "drive_local_1", "art/poster.psd", "ev_1", true), copy.string());
  EXPECT_TRUE(open_context_matches_opened_path(record, copy.string(), *clock_));

  // The record and the copy are unchanged from here on, so the clock alone turns the answers to
  // no.
  clock_->set_wall_ms(kOpenContextT0 + 28'800'001);
  EXPECT_EQ(open_context_copy_path_for(state_, "drive_local_1", "art/poster.psd", "ev_1", true), std::nullopt);
  EXPECT_FALSE(open_context_matches_opened_path(record, copy.string(), *clock_));
  EXPECT_FALSE(open_context_is_save_temp_of_file(record, copy.string(), *clock_));
  // Unlike the operations in expiry_cases, these questions have no side effect: the expired record
  // and the copy both stay on the disk.
  EXPECT_TRUE(record_exists());
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(OpenContextOps, OptionalKeysMayBeMissingButTheOpeningTimeMayNot) {
  // Written as raw text because serialising an OpenContext would not show which keys the reader
  // can do without.
  testing::put(record_path(), R"({"driveId":"d","fileName":"a/b.psd","openedAtMs":)" + std::to_string(kOpenContextT0) + "}");
  auto loaded = open_context_load(state_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  // Fields not named here take the struct's defaults, so the comparison also proves that the
  // missing keys load as those defaults.
  EXPECT_EQ(*loaded, (OpenContext{.drive_id = "d", .file_name = "a/b.psd", .opened_at_ms = uint64_t(kOpenContextT0)}));

  const std::string without_time = R"({"driveId":"d","fileName":"a/b.psd","openedFromVersionId":"v"})";
  testing::put(record_path(), without_time);
  loaded = open_context_load(state_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(loaded.error().message, "invalid_json");
  // The changing operations report it, the questions answer nothing, the file stays.
  auto updated = open_context_update_ids(state_, "d", "a/b.psd", "v2");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message, "invalid_json");
  EXPECT_FALSE(open_context_touch(state_, "v2").ok());
  // This function returns an optional and has no way to report an error, so an unreadable record
  // looks the same as no match.
  EXPECT_EQ(open_context_for_path(state_, "a/b.psd"), std::nullopt);
  // Comparing the bytes shows that a record that fails to parse is neither deleted nor rewritten,
  // in contrast to an expired one.
  EXPECT_EQ(record_bytes(), without_time);
  ASSERT_TRUE(open_context_clear(state_).ok());
  EXPECT_FALSE(record_exists()) << "clearing deletes even an unreadable record";
}

TEST_F(OpenContextOps, LoadingCutsLongTexts) {
  OpenContext record = poster_record();
  // Both texts are longer than their limits, and the limits differ: 9000 bytes are cut to 8192 and
  // 300 to 256. The load still succeeds.
  record.opened_from_version_id.assign(9000, 'v');
  record.stable_file_id.assign(300, 's');
  write_record(record);
  auto loaded = open_context_load(state_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->opened_from_version_id.size(), 8192u);
  EXPECT_EQ(loaded->stable_file_id.size(), 256u);
}

TEST_F(OpenContextOps, BeginWritesAFreshRecordForTheSourceOfAPrefetchCopy) {
  // Begin is given no branch, so it has to take the active one, "take/a", from this document.
  write_history("drive_local_1", "art/poster.psd", {}, "take/a");
  testing::put(record_path(), "not json");  // begin never reads the old record
  // The prefetch name "poster_kelvo_new_2.psd" is reduced to its source "poster.psd", under which
  // the history is found. The opened path and the stable id are trimmed, while the version id
  // keeps its blanks.
  ASSERT_TRUE(open_context_begin(state_, "drive_local_1", "art/poster_kelvo_new_2.psd", " ev_7 ", "  /tmp/x/KELVON_poster.psd \n",
                                 std::string_view("  sf-1 "))
                  .ok());
  const OpenContext want{"drive_local_1", "art/poster.psd", uint64_t(kOpenContextT0), " ev_7 ", "take/a",
                         "/tmp/x/KELVON_poster.psd", true, "sf-1"};
  EXPECT_EQ(stored(), want);
  // Besides writing the record, begin stores the stable id for the source file, not for the name
  // of the copy.
  EXPECT_EQ(stable_file_id_get(root_.path(), "drive_local_1", "art/poster.psd"), "sf-1");

  ASSERT_TRUE(open_context_begin(state_, "drive_local_1", "plain.txt", "ev_1", "", std::nullopt).ok());
  EXPECT_EQ(stored(), (OpenContext{"drive_local_1", "plain.txt", uint64_t(kOpenContextT0), "ev_1", "", "", true, ""}))
      << "no history: the branch stays empty";
}

TEST_F(OpenContextOps, TouchWithABlankVersionWritesNothing) {
  write_record(poster_record());
  const std::string before = record_bytes();
  // Moving the clock makes an unwanted rewrite visible, since a refreshed opening time would
  // change the bytes.
  clock_->set_wall_ms(kOpenContextT0 + 1000);
  EXPECT_TRUE(open_context_touch(state_, " \t ").ok());
  EXPECT_EQ(record_bytes(), before);

  // A version that is not blank is trimmed, refreshes the opening time and ends the wait for the
  // initial materialisation write.
  ASSERT_TRUE(open_context_touch(state_, " ev_9 ").ok());
  const OpenContext after = stored();
  EXPECT_EQ(after.opened_from_version_id, "ev_9");
  EXPECT_EQ(after.opened_at_ms, uint64_t(kOpenContextT0 + 1000));
  EXPECT_FALSE(after.ignore_initial_materialization_write);

  ASSERT_TRUE(open_context_clear(state_).ok());
  EXPECT_TRUE(open_context_touch(state_, "ev_9").ok()) << "no record is success";
  // Touch updates an existing record and does not create one.
  EXPECT_FALSE(record_exists());
}

TEST_F(OpenContextOps, UpdateIdsAndSetBranchIgnoreAnotherDriveOrStem) {
  struct Case {
    std::string name, drive, file;
    bool want;
  };
  // The drive id and the stem must match exactly, including case and blanks. Folder and extension
  // do not count, so "elsewhere/poster.psb" still reaches the record for "art/poster.psd".
  const Case cases[] = {
      {"another drive", "drive_local_2", "art/poster.psd", false},
      {"a drive id with blanks", " drive_local_1", "art/poster.psd", false},
      {"stem in another case", "drive_local_1", "art/Poster.psd", false},
      {"another stem", "drive_local_1", "art/poster-v2.psd", false},
      {"same stem, other folder and extension", "drive_local_1", "elsewhere/poster.psb", true},
  };
  for (const auto& c : cases) {
    for (bool via_branch : {false, true}) {
      write_record(poster_record());
      const std::string before = record_bytes();
      // The two functions take version and branch in opposite order: set branch needs the branch
      // and may be given a version, update ids the reverse. Set branch gets the padded form to
      // show that it trims.
      auto answer = via_branch ? open_context_set_branch(state_, c.drive, c.file, " take/b ", std::string_view("ev_5"))
                               : open_context_update_ids(state_, c.drive, c.file, "ev_5", std::string_view("take/b"));
      ASSERT_TRUE(answer.ok()) << c.name;
      EXPECT_EQ(*answer, c.want) << c.name << (via_branch ? " (set branch)" : " (update ids)");
      if (!c.want) {
        // A mismatch is a successful call that answers false, and it must not even refresh the
        // opening time.
        EXPECT_EQ(record_bytes(), before) << c.name;
        continue;
      }
      const OpenContext after = stored();
      EXPECT_EQ(after.branch_id, "take/b") << c.name;
      EXPECT_EQ(after.opened_from_version_id, "ev_5") << c.name;
      EXPECT_FALSE(after.ignore_initial_materialization_write) << c.name;
    }
  }
}

TEST_F(OpenContextOps, UpdateIdsFillsABlankBranchFromTheHistoryAndSetBranchNeedsOne) {
  write_history("drive_local_1", "art/poster.psd", {}, "take/c");
  OpenContext record = poster_record();
  // A blank branch counts as missing, which lets update ids look it up. The history names
  // "take/c", so a branch of "main" afterwards would mean the history was not consulted.
  record.branch_id = "  ";
  write_record(record);
  clock_->set_wall_ms(kOpenContextT0 + 500);
  ASSERT_TRUE(open_context_update_ids(state_, "drive_local_1", "art/poster.psd", "  ").value_or(false));
  OpenContext after = stored();
  EXPECT_EQ(after.branch_id, "take/c");
  EXPECT_EQ(after.opened_from_version_id, "ev_1") << "a blank version id keeps the old one";
  EXPECT_EQ(after.opened_at_ms, uint64_t(kOpenContextT0)) << "update ids does not refresh the time";

  const std::string before = record_bytes();
  // The fallback is true so that an error fails this check instead of passing as the expected
  // false.
  EXPECT_FALSE(open_context_set_branch(state_, "drive_local_1", "art/poster.psd", " ").value_or(true));
  EXPECT_EQ(record_bytes(), before);
  ASSERT_TRUE(open_context_set_branch(state_, "drive_local_1", "art/poster.psd", "take/d").value_or(false));
  after = stored();
  EXPECT_EQ(after.branch_id, "take/d");
  EXPECT_EQ(after.opened_from_version_id, "ev_1");
  EXPECT_EQ(after.opened_at_ms, uint64_t(kOpenContextT0 + 500)) << "set branch refreshes the time";
}

TEST_F(OpenContextOps, RenameMovesTheRecordAndItsOpenedPathToTheNewName) {
  write_record(poster_record());
  clock_->set_wall_ms(kOpenContextT0 + 2000);
  // The old name is given with a leading slash, which is dropped before it is compared with the
  // record's "art/poster.psd".
  ASSERT_TRUE(open_context_rename_file(state_, "drive_local_1", "/art/poster.psd", "art/final/poster-final.psd").value_or(false));
  OpenContext want = poster_record(kOpenContextT0 + 2000);
  // The record takes the whole new name, but the opened path changes just its last segment:
  // "/work/art/" stays although the file moved to "art/final" on the drive.
  want.file_name = "art/final/poster-final.psd";
  want.opened_path = "/work/art/poster-final.psd";  // same folder, new file name
  EXPECT_EQ(stored(), want) << "the materialisation flag stays";

  const std::string before = record_bytes();
  EXPECT_FALSE(open_context_rename_file(state_, "drive_local_1", "art/poster.psd", "art/x.psd").value_or(true))
      << "the record no longer names the old file";
  // The file name matches the record now, so the other drive id is what causes the refusal.
  EXPECT_FALSE(open_context_rename_file(state_, "drive_other", "art/final/poster-final.psd", "art/x.psd").value_or(true));
  EXPECT_EQ(record_bytes(), before);

  OpenContext bare = poster_record();
  // With no folder in front there is no place to put the new name. The rename still answers true
  // because the record's file name changes.
  bare.opened_path = "poster.psd";  // no folder: left as it is
  write_record(bare);
  ASSERT_TRUE(open_context_rename_file(state_, "drive_local_1", "art/poster.psd", "art/p2.psd").value_or(false));
  EXPECT_EQ(stored().opened_path, "poster.psd");
}

TEST_F(OpenContextOps, RenameToTheSameKeyAnswersFalseWithoutReading) {
  // Reading this record gives an error, so a successful answer below proves that the names were
  // judged first.
  testing::put(record_path(), "{ unreadable");
  // The first pair is the same key once the slashes at the ends are dropped. In the others one
  // side is empty, "///" being empty after the same step.
  const std::pair<std::string, std::string> renames[] = {
      {"art/poster.psd", "/art/poster.psd/"}, {"", "art/poster.psd"}, {"art/poster.psd", "///"}};
  for (const auto& [from, to] : renames) {
    auto answer = open_context_rename_file(state_, "drive_local_1", from, to);
    ASSERT_TRUE(answer.ok()) << from << " -> " << to << ": the record would have failed to load";
    EXPECT_FALSE(*answer);
  }
  // Two different names that are not empty get past that check, and the broken record is then
  // reported.
  auto read = open_context_rename_file(state_, "drive_local_1", "a.psd", "b.psd");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "invalid_json");
}

TEST_F(OpenContextOps, ForPathMatchesTheStemOrASaveTemporaryOfTheFile) {
  write_record(poster_record());
  const OpenContextTarget target{"drive_local_1", "art/poster.psd", "ev_1", "main"};
  struct Case {
    std::string path;
    bool matches;
  };
  // A path matches by its stem, or as a save temporary: "_kelvo_new", optionally followed by "_"
  // and digits, with the file's own extension in either case. So "_12" passes, while a bare "_"
  // and "_1a" fail. "poster_kelvo_new.psb" fails both ways, since its stem is not "poster" and its
  // extension is not ".psd".
  const Case cases[] = {
      {"/anywhere/poster.psb", true},        {"/w/poster_kelvo_new.PSD", true}, {"/w/poster_kelvo_new_12.psd", true},
      {"/w/Poster.psd", false},              {"/w/poster_kelvo_new_.psd", false}, {"/w/poster_kelvo_new.psb", false},
      {"/w/poster_kelvo_new_1a.psd", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_context_for_path(state_, c.path), c.matches ? std::optional(target) : std::nullopt) << c.path;
  }
}

TEST_F(OpenContextOps, CopyPathForNeedsAnExistingSaveTemporaryAndWithTheFlagTheSameVersion) {
  const fs::path sibling = home_.path() / "poster_kelvo_new_2.psd";
  testing::put(sibling, "x");
  fs::create_directories(home_.path() / "poster_kelvo_new.psd");  // a folder, not a file
  struct Case {
    std::string name, opened_path, version;
    bool same_version, found;
  };
  // The first case pads both the opened path and the version, and the answer must still be the
  // trimmed path. The cases that find nothing pass false for the version flag, apart from the one
  // about the version, so a version mismatch cannot be what rejects them.
  const Case cases[] = {
      {"sibling, same version", " " + sibling.string() + " ", " ev_1", true, true},
      {"sibling, other version allowed", sibling.string(), "ev_2", false, true},
      {"sibling, other version required", sibling.string(), "ev_2", true, false},
      {"missing file", (home_.path() / "poster_kelvo_new_3.psd").string(), "ev_1", false, false},
      {"a folder", (home_.path() / "poster_kelvo_new.psd").string(), "ev_1", false, false},
      {"the file's own name", (home_.path() / "poster.psd").string(), "ev_1", false, false},
      {"no opened path", "", "ev_1", false, false},
  };
  // The file's own name has to exist on the disk, or that case would be refused for a missing file
  // instead of for its name.
  testing::put(home_.path() / "poster.psd", "x");
  for (const auto& c : cases) {
    OpenContext record = poster_record();
    record.opened_path = c.opened_path;
    write_record(record);
    EXPECT_EQ(open_context_copy_path_for(state_, "drive_local_1", "art/poster.psd", c.version, c.same_version),
              c.found ? std::optional(sibling.string()) : std::nullopt)
        << c.name;
  }
  // Two blank versions do not count as the same version, although the texts are equal.
  OpenContext blank_version = poster_record();
  blank_version.opened_from_version_id = " ";
  blank_version.opened_path = sibling.string();
  write_record(blank_version);
  EXPECT_EQ(open_context_copy_path_for(state_, "drive_local_1", "art/poster.psd", " ", true), std::nullopt);
  // The version is not required here and the copy exists, so the drive id alone decides.
  EXPECT_EQ(open_context_copy_path_for(state_, "drive_local_2", "art/poster.psd", "", false), std::nullopt);
}

TEST_F(OpenContextOps, LoadedRecordMatchesItsCopyOnlyWhenItNamesAFile) {
  const OpenContext record = poster_record();
  EXPECT_TRUE(open_context_matches_opened_path(record, "/work/art/poster.psd/", *clock_));
  EXPECT_FALSE(open_context_matches_opened_path(record, "\\work\\art\\poster.psd", *clock_)) << "a backslash is a character";
  // The save temporary check looks at the last segment and splits at backslashes too, whereas the
  // comparison of whole paths above treats a backslash as an ordinary character.
  EXPECT_TRUE(open_context_is_save_temp_of_file(record, "C:\\Users\\u\\poster_kelvo_new_4.psd", *clock_));
  EXPECT_FALSE(open_context_is_save_temp_of_file(record, "/work/art/poster.psd", *clock_));
  // Walks over the two identity fields by member pointer and blanks one at a time. A single blank
  // field is enough to make both questions answer no, even for paths that match otherwise.
  for (auto blank : {&OpenContext::drive_id, &OpenContext::file_name}) {
    OpenContext r = record;
    r.*blank = " ";
    EXPECT_FALSE(open_context_matches_opened_path(r, "/work/art/poster.psd", *clock_));
    EXPECT_FALSE(open_context_is_save_temp_of_file(r, "/w/poster_kelvo_new.psd", *clock_));
  }
}

// main: v1 <- v2; sketch: s1 from v1, the file's newest version. Without a branch, or
// with one the file lacks, the file's newest version is the head.
TEST_F(OpenContextOps, VersionBehindBranchHeadComparesWithTheHeadExactly) {
  static int runs = 0;  // the head cache is process-wide: a drive id of each run's own
  const std::string drive = "drive_behind_head_" + std::to_string(++runs);
  const std::string file = "art/poster.psd";
  write_history(drive, file,
                {testing::version_on_branch("s1", 30000, "sketch", {"v1"}), testing::version_on_branch("v2", 20000, "main", {"v1"}),
                 testing::version_on_branch("v1", 10000, "main", {})});
  struct BehindCase {
    std::string version;
    std::optional<std::string> branch;
    bool behind;
  };
  // A version is behind when it is not blank and differs from the head's id. The ids are compared
  // untrimmed, so " v2" is behind on main although "v2" is its head. The branch "gone" falls back
  // to s1, the newest at 30000, which puts v2 behind.
  const std::vector<BehindCase> cases = {
      {"v2", "main", false}, {"v1", "main", true},      {" v2", "main", true},   {"", "main", false},
      {"  ", "main", false}, {"s1", "sketch", false},   {"v2", "sketch", true},  {"s1", std::nullopt, false},
      {"v2", std::nullopt, true}, {"s1", "gone", false}, {"v2", "gone", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " on " + c.branch.value_or("<none>"));
    // The view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> branch = c.branch ? std::optional<std::string_view>(*c.branch) : std::nullopt;
    EXPECT_EQ(version_behind_branch_head(state_, drive, file, c.version, branch), c.behind);
  }
  EXPECT_FALSE(version_behind_branch_head(state_, drive, "no/history.psd", "v1", "main")) << "no head";
}

TEST(OpenContextPathHelpers, NormalizedEqualityAndTheLastSegment) {
  EXPECT_TRUE(paths_equal_normalized("/w/a.psd", "w/a.psd/")) << "slashes at the ends";
  // Distinct names on the disk are distinct paths: white space, backslashes, forms.
  EXPECT_FALSE(paths_equal_normalized(" w/a.psd ", "w/a.psd"));
  EXPECT_FALSE(paths_equal_normalized("C:\\w\\a.psd", "C:/w/a.psd"));
  // The first name spells the accented letter as "e" plus a combining mark, the second as one
  // character. They look alike but differ in bytes. The leading slash is not what separates them,
  // as the first check shows.
  EXPECT_FALSE(paths_equal_normalized("/w/Cafe\xCC\x81.psd", "w/Caf\xC3\xA9.psd")) << "no NFC";
  EXPECT_FALSE(paths_equal_normalized("/w/a.psd", "/w/A.psd"));
  EXPECT_FALSE(paths_equal_normalized("/", " // ")) << "an empty key never matches";
  struct Case {
    std::string path, last;
  };
  // Both kinds of slash separate segments, and those at the end are skipped first, so "C:\w\art\"
  // gives "art" and not an empty text.
  const Case cases[] = {{"C:\\w\\art\\", "art"}, {"a/b.psd", "b.psd"}, {"b.psd", "b.psd"}, {"//", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(path_last_segment(c.path), c.last) << c.path;
}

// Another writer's change between two loads, each made once the record a load parsed
// could be kept: a load always reads what the file holds now. Every case has its own
// data root, written before the one wait.
TEST_F(OpenContextOps, ALoadSeesEveryChangeAnotherWriterMadeToTheRecordFile) {
  struct Change {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> version_after;  // none: no record
  };
  const std::vector<Change> changes = {
      // The same size, the same file: only its times change.
      {"rewritten in place",
       [](const fs::path& path) {
         std::string bytes = testing::slurp(path);
         const size_t at = bytes.find("\"ev_1\"");
         // A fatal check inside a lambda leaves just the lambda, so the caller has to look for the
         // failure itself.
         ASSERT_NE(at, std::string::npos);
         bytes.replace(at, 6, "\"ev_9\"");
         // Opening for both reading and writing does not truncate, so the bytes are overwritten in
         // the same file. "ev_1" and "ev_9" have the same length, which keeps the size unchanged.
         std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
         out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
       },
       "ev_9"},
      {"replaced by a rename",
       [](const fs::path& path) {
         OpenContext other = poster_record();
         other.opened_from_version_id = "ev_22";
         // The new record is written beside the old one and renamed over it, so the path leads to
         // a different file, one byte longer because of "ev_22".
         testing::put(path.string() + ".new", kit::to_json_pretty(other));
         fs::rename(path.string() + ".new", path);
       },
       "ev_22"},
      {"removed", [](const fs::path& path) { fs::remove(path); }, std::nullopt},
      {"damaged", [](const fs::path& path) { testing::put(path, "{\"driveId\": "); }, std::nullopt},
  };
  // Holds each folder until the test ends, since its record is used again in the second loop.
  std::vector<std::unique_ptr<testing::TempFolder>> roots;
  std::vector<fs::path> records;
  for (size_t i = 0; i < changes.size(); ++i) {
    roots.push_back(std::make_unique<testing::TempFolder>());
    records.push_back(roots.back()->path() / "Metadata" / "OpenContext.json");
    testing::put(records.back(), kit::to_json_pretty(poster_record()));
  }
  ASSERT_TRUE(testing::wait_until_stamps_are_kept(records));
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    // The copy shares the services and the clock with the fixture's state and differs in its root,
    // so each case loads its own record.
    AppState state = state_;
    state.root = roots[i]->path();
    // The first load may keep what it parsed and the second may reuse it. Both must give the old
    // version before the change is made.
    for (int n = 0; n < 2; ++n) {
      auto loaded = open_context_load(state);
      ASSERT_TRUE(loaded.ok()) << change.name;
      EXPECT_EQ(loaded->opened_from_version_id, "ev_1") << change.name;
    }
    // Stops the test if the change could not be made; otherwise the load below would be checked
    // against a record nobody altered.
    ASSERT_NO_FATAL_FAILURE(change.make(records[i])) << change.name;
    auto after = open_context_load(state);
    if (change.version_after) {
      ASSERT_TRUE(after.ok()) << change.name;
      EXPECT_EQ(after->opened_from_version_id, *change.version_after) << change.name;
      EXPECT_EQ(after->file_name, "art/poster.psd") << change.name;
    } else {
      // A removed and a damaged record both make the load fail; a record kept from the earlier
      // loads must not stand in for them.
      EXPECT_FALSE(after.ok()) << change.name;
      EXPECT_FALSE(open_context_for_path(state, "/work/art/poster.psd").has_value()) << change.name;
    }
  }
}

}  // namespace
}  // namespace kelvo::history
