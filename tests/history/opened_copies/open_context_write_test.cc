// The open-version context's judgement of the first write of the opened copy, the
// clearing of the record and its copy, and the size guard, on real files.
#include "history/opened_copies/open_context.h"

#include <gtest/gtest.h>

#include "history/open_context_fixture.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::kOpenContextT0;

// The cases below vary only the id and the size of a version; the timestamp and the reason are the
// same in each row.
LocalHistoryVersion sized_version(std::string id, uint64_t size) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = 1000;
  v.reason = "saved";
  v.size_bytes = size;
  return v;
}

// The base fixture supplies the state, the clock, the home folder and the helpers for history and
// record. The begin step added here sets the flag that lets one write of the copy be ignored, so a
// test that wants a second judgement has to begin again.
class OpenContextWrites : public testing::OpenContextTest {
 protected:
  // Begins on a copy of `size` bytes in the test folder, made from version "ev_1".
  fs::path begin_on_copy(size_t size, const std::string& name = "poster.psd") {
    const fs::path copy = home_.path() / "open" / name;
    testing::put(copy, std::string(size, 'p'));
    // This is an EXPECT because the method returns a value, and the ASSERT macros of GoogleTest
    // compile only in functions returning void.
    EXPECT_TRUE(open_context_begin(state_, "drive_local_1", "art/poster.psd", "ev_1", copy.string()).ok());
    return copy;
  }
};

TEST_F(OpenContextWrites, TheFirstWriteOfTheCopyIsJudgedOnceBySizeAndTime) {
  struct Case {
    std::string name;
    // The write's time as an offset from kOpenContextT0; a negative one puts the write before the
    // open.
    size_t size;
    int64_t mtime_after_open_ms;
    bool version_in_history;
    // The answer wanted from the first call: true when the write is taken for the program's own
    // creation of the copy, false when it is a save.
    bool ignored;
  };
  // The window ends at 2500 ms inclusive. With the version in the history its size must match too:
  // 101 bytes against 100 is a save even at 0 ms. With the version gone there is no size to
  // compare, so time alone decides: 101 bytes at 1000 ms is ignored, at 2501 ms it is not.
  const Case cases[] = {
      {"the version's size, 2500 ms after", 100, 2500, true, true},
      {"the version's size, written before the open", 100, -60'000, true, true},
      {"the version's size, 2501 ms after", 100, 2501, true, false},
      {"another size, within the window", 101, 0, true, false},
      {"version not in the history, within the window", 101, 1000, false, true},
      {"version not in the history, late", 101, 2501, false, false},
  };
  for (const auto& c : cases) {
    // Each round replaces the history and begins afresh, which sets the flag that the previous
    // round used up. The row ev_0 leaves the history non-empty yet without the version the copy
    // was made from.
    write_history("drive_local_1", "art/poster.psd",
                  c.version_in_history ? std::vector{sized_version("ev_1", 100)} : std::vector{sized_version("ev_0", 100)});
    const fs::path copy = begin_on_copy(c.size);
    // The time has to be set after the copy is written, because writing the file gives it a new
    // modification time.
    set_mtime_ms(copy, kOpenContextT0 + c.mtime_after_open_ms);
    auto first = open_context_note_write(state_, copy);
    ASSERT_TRUE(first.ok()) << c.name;
    EXPECT_EQ(*first, c.ignored) << c.name;
    // The flag goes whichever way the verdict fell, including the rounds where the write counted
    // as a save.
    EXPECT_FALSE(stored().ignore_initial_materialization_write) << c.name << ": judged once, flag cleared";
    // Nothing on disk changes between the two calls, so in the rounds that were ignored only the
    // cleared flag can turn the answer to false.
    auto second = open_context_note_write(state_, copy);
    ASSERT_TRUE(second.ok()) << c.name;
    EXPECT_FALSE(*second) << c.name << ": the next write is a real save";
  }
}

TEST_F(OpenContextWrites, AMissingCopyOrASaveTemporaryCountsAndOtherFilesLeaveTheFlag) {
  write_history("drive_local_1", "art/poster.psd", {sized_version("ev_1", 100)});
  const fs::path copy = begin_on_copy(100);
  // Comparing the raw bytes of the record catches any change to it, not just a change of the flag.
  const std::string before = record_bytes();
  // The first name differs by its extension, and the second has an underscore after the marker but
  // no digits, so neither stands for poster.psd. Both hold the version's 100 bytes, so their size
  // is not what rules them out.
  for (const fs::path& other : {home_.path() / "open" / "poster.psb", home_.path() / "poster_kelvo_new_.psd"}) {
    testing::put(other, std::string(100, 'p'));
    // An error becomes true through value_or and fails the check, so a failed call cannot pass for
    // "not ignored".
    EXPECT_FALSE(open_context_note_write(state_, other).value_or(true)) << other;
  }
  EXPECT_EQ(record_bytes(), before) << "writes of other files change nothing";

  // Another folder and an upper-case extension do not matter: the stem, the marker and the digit 7
  // make this a save temporary of poster.psd.
  const fs::path temporary = home_.path() / "elsewhere" / "poster_kelvo_new_7.PSD";
  testing::put(temporary, std::string(100, 'p'));
  set_mtime_ms(temporary, kOpenContextT0 + 10);
  EXPECT_TRUE(open_context_note_write(state_, temporary).value_or(false)) << "an atomic-save temporary of the file";

  // The temporary has just used up the flag, so a new begin is needed before the missing copy can
  // be judged.
  begin_on_copy(100);
  fs::remove(copy);
  // The "./" in the path checks that the two spellings are matched as the same file. With the file
  // gone there is neither size nor time to judge by, and the answer is still true.
  EXPECT_TRUE(open_context_note_write(state_, home_.path() / "open/./poster.psd").value_or(false))
      << "a copy whose metadata cannot be read is ignored";
}

TEST_F(OpenContextWrites, WithoutAFreshRecordNoWriteIsIgnored) {
  const fs::path copy = begin_on_copy(100);
  // No history is written here and the time lies inside the window, so this write would be ignored
  // if the flag were still set.
  set_mtime_ms(copy, kOpenContextT0);
  ASSERT_TRUE(open_context_touch(state_, "ev_2").ok());
  EXPECT_FALSE(open_context_note_write(state_, copy).value_or(true)) << "touch cleared the flag";

  begin_on_copy(100);
  // 28,800,000 ms are 8 hours; one millisecond more and the record has expired. Noting a write
  // then removes the record as well as answering false.
  clock_->set_wall_ms(kOpenContextT0 + 28'800'001);
  EXPECT_FALSE(open_context_note_write(state_, copy).value_or(true));
  EXPECT_FALSE(record_exists());

  // An empty array is well-formed JSON but holds no record. The error must reach the caller and
  // not be taken for an absent record.
  testing::put(record_path(), "[]");
  auto broken = open_context_note_write(state_, copy);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "invalid_json");
}

TEST_F(OpenContextWrites, ClearDeletesOnlyAKelvonCopyInThePrivateTemporaryFolder) {
  const fs::path temp = temp_dir();
  const fs::path outside = home_.path() / "outside";
  const fs::path elsewhere_target = outside / "target.psd";
  testing::put(elsewhere_target, "keep");
  const fs::path link_to_temp = home_.path() / "temp-link";
  fs::create_directory_symlink(temp, link_to_temp);
  // This link has the right prefix and lies in the right folder, but its target is outside, so
  // following it would destroy a file that is not a copy.
  fs::create_symlink(elsewhere_target, temp / "KELVON_link.psd");
  struct Case {
    std::string name;
    fs::path copy;
    bool deleted;
  };
  // A copy is deleted when its parent resolves to the temporary folder itself and its name starts
  // with the prefix in exactly this case. The second row shows that the parent is compared after
  // links are resolved, the fourth that a subfolder does not count.
  const Case cases[] = {
      {"a copy in the temporary folder", temp / "KELVON_poster_ab12.psd", true},
      {"reached through a link to the folder", link_to_temp / "KELVON_poster_cd34.psd", true},
      {"the same name outside it", outside / "KELVON_poster_ab12.psd", false},
      {"in a folder below it", temp / "sub" / "KELVON_poster.psd", false},
      {"another name in it", temp / "poster.psd", false},
      {"the prefix in another case", temp / "kelvon_poster.psd", false},
  };
  for (const auto& c : cases) {
    testing::put(c.copy, "copy");
    // The spaces around the path are part of the test: clearing has to trim them before it can
    // find the file.
    OpenContext record{"drive_local_1", "art/poster.psd", uint64_t(kOpenContextT0), "ev_1", "main", "  " + c.copy.string() + " ",
                       false, ""};
    write_record(record);
    ASSERT_TRUE(open_context_clear(state_).ok()) << c.name;
    // The record goes in every round, even where the copy is left alone.
    EXPECT_FALSE(record_exists()) << c.name;
    EXPECT_EQ(fs::exists(c.copy), !c.deleted) << c.name;
  }

  write_record({"drive_local_1", "art/poster.psd", uint64_t(kOpenContextT0), "ev_1", "main", (temp / "KELVON_link.psd").string(),
                false, ""});
  ASSERT_TRUE(open_context_clear(state_).ok());
  EXPECT_TRUE(fs::is_symlink(temp / "KELVON_link.psd")) << "a link is never followed or deleted";
  EXPECT_EQ(testing::slurp(elsewhere_target), "keep");
  EXPECT_TRUE(open_context_clear(state_).ok()) << "no record: success";
}

TEST_F(OpenContextWrites, AnExpiredRecordTakesItsTemporaryCopyWithIt) {
  const fs::path copy = temp_dir() / "KELVON_poster_ab12.psd";
  testing::put(copy, "copy");
  ASSERT_TRUE(open_context_begin(state_, "drive_local_1", "art/poster.psd", "ev_1", copy.string()).ok());
  clock_->set_wall_ms(kOpenContextT0 + 28'800'001);
  // No clear is called: the lookup itself notices the expiry, answers with nothing and removes
  // both the record and the copy.
  EXPECT_EQ(open_context_for_path(state_, "poster.psd"), std::nullopt);
  EXPECT_FALSE(record_exists());
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(OpenContextWrites, AnOversizedRecordIsMovedAsideAndThenThereIsNone) {
  OpenContext record{"drive_local_1", "art/poster.psd", uint64_t(kOpenContextT0), "ev_1", "main", "/w/poster.psd", true, ""};
  std::string text = kit::to_json_pretty(record);
  // Trailing spaces keep the JSON valid while bringing the text to exactly the limit. The
  // subtraction is unsigned, so the record must be shorter than the limit to begin with.
  text.append(kOpenContextMaxBytes - text.size(), ' ');
  testing::put(record_path(), text);
  ASSERT_TRUE(open_context_load(state_).ok()) << "exactly 786 432 bytes is read";

  testing::put(record_path(), text + " ");
  auto loaded = open_context_load(state_);
  ASSERT_FALSE(loaded.ok());
  // The kind is the one for a missing file, so callers go on as if there were no record, while the
  // message still tells the two apart.
  EXPECT_EQ(loaded.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(loaded.error().message, kOpenContextTooLarge);
  EXPECT_FALSE(record_exists());
  std::vector<fs::path> kept;
  // The folder must hold nothing but the file moved aside, so this listing also shows that no
  // second file was left there.
  for (const auto& entry : fs::directory_iterator(record_path().parent_path())) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().starts_with("OpenContext.json.oversized.")) << kept[0];
  EXPECT_EQ(testing::slurp(kept[0]), text + " ") << "moved aside whole, not deleted";

  // Every operation now behaves as without a record.
  testing::put(record_path(), text + " ");
  EXPECT_FALSE(open_context_set_opened_path(state_, "/w/b.psd").value_or(true));
  EXPECT_FALSE(record_exists());
  // Each operation gets its own oversized record, because the one before has moved its record
  // away.
  for (int i = 0; i < 6; ++i) {
    testing::put(record_path(), text + " ");
    bool acted = false;
    switch (i) {
      // A touch has no yes-or-no result to look at, so it counts as having acted when it fails or
      // when a record is there afterwards. For the others an error counts as acted, through
      // value_or(true).
      case 0: acted = !open_context_touch(state_, "ev_2").ok() || record_exists(); break;
      case 1: acted = open_context_update_ids(state_, "drive_local_1", "art/poster.psd", "ev_2").value_or(true); break;
      case 2: acted = open_context_set_branch(state_, "drive_local_1", "art/poster.psd", "b").value_or(true); break;
      case 3: acted = open_context_rename_file(state_, "drive_local_1", "art/poster.psd", "art/p.psd").value_or(true); break;
      case 4: acted = open_context_note_write(state_, "/w/poster.psd").value_or(true); break;
      case 5: acted = open_context_for_path(state_, "/w/poster.psd").has_value(); break;
    }
    EXPECT_FALSE(acted) << "operation " << i;
    EXPECT_FALSE(record_exists()) << "operation " << i;
  }
  testing::put(record_path(), text + " ");
  EXPECT_TRUE(open_context_clear(state_).ok());
  EXPECT_FALSE(record_exists());
}

}  // namespace
}  // namespace kelvo::history
