// The start-up clean-up of opened-version copies on real folders: temporary copies in
// the private temporary folder (moved into the test's folder) by age, isolated
// siblings beside the opened copy by name, and the record of opened copies that keeps
// a copy holding the user's edits from being deleted.
#include "history/opened_copies/opened_copy_cleanup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "history/open_context_fixture.h"
#include "history/opened_copies/opened_copies.h"
#include "history/versions/version_paths.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// The two ages lie on either side of the limit for temporary copies: one of 3,600,000 ms stays,
// one of 172,800,000 ms goes.
constexpr int64_t kCleanupHourMs = 3600 * 1000;
constexpr int64_t kCleanupTwoDaysMs = 2 * 24 * kCleanupHourMs;

// Each clean-up test lays out files with chosen ages, may remember some as opened copies, may
// write a context, and then calls the clean-up directly and looks at what is left. The order
// matters: remember takes down the file as it is at that moment, so a later change makes it differ
// from the record.
class OpenedCopyCleanupTest : public OpenContextTest {
 protected:
  // The member system_tmp_ already exists when this body runs, so TMPDIR can point into it before
  // a test asks for the temporary folder.
  OpenedCopyCleanupTest() {
    // The value is copied into a string, since a later setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", system_tmp_.path().c_str(), 1);
  }
  // This body runs before the members are destroyed, so TMPDIR no longer names system_tmp_ when
  // that folder goes. A variable that was unset is unset again, not left empty.
  ~OpenedCopyCleanupTest() override {
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // A file at `path` last written `age_ms` before the clock's now.
  void file_aged(const fs::path& path, const std::string& bytes, int64_t age_ms) {
    put(path, bytes);
    // This comes after the write, which would otherwise reset the time. A negative age gives a
    // time in the future.
    set_mtime_ms(path, kOpenContextT0 - age_ms);
  }
  // Records `path` as a copy of version `version` of art/S.psd, as it is now.
  void remember(const fs::path& path, const std::string& version = "ev_1") {
    auto done = history::remember_opened_version_path(state_, path, "drive_local_1", "art/S.psd", version);
    // A failed ASSERT in a helper leaves only the helper; the test marks itself failed but runs
    // on.
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
  void context_at(const std::string& opened_path, const std::string& file_name = "art/S.psd") {
    history::OpenContext record;
    record.drive_id = "drive_local_1";
    record.file_name = file_name;
    // Opened at the clock's present time, so the context has not expired when the clean-up reads
    // it.
    record.opened_at_ms = kOpenContextT0;
    record.opened_from_version_id = "ev_1";
    record.opened_path = opened_path;
    write_record(record);
  }
  // The paths come in the order of the record, so comparing the whole list checks order, missing
  // entries and surplus ones together.
  std::vector<std::string> recorded_paths() const {
    std::vector<std::string> out;
    for (const auto& c : history::opened_copies_load(root_.path()).copies) out.push_back(c.path);
    return out;
  }

  TempFolder system_tmp_;
  // Plays the folder where the user's own files live, apart from the temporary one.
  TempFolder live_;

 private:
  // Empty when TMPDIR was not set before the test.
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(OpenedCopyCleanupTest, WithoutAContextOnlyOldTemporaryCopiesGo) {
  const fs::path temp = temp_dir();
  file_aged(temp / "KELVON_old_1a.psd", "old", kCleanupTwoDaysMs);
  file_aged(temp / "KELVON_recent_2b.psd", "recent", kCleanupHourMs);
  // Its time is an hour ahead of the clock, so its age is negative and must not be taken for a
  // great one.
  file_aged(temp / "KELVON_future.psd", "future", -kCleanupHourMs);
  file_aged(temp / "kelvon_lower.psd", "other case", kCleanupTwoDaysMs);
  file_aged(temp / "KELVON", "too short", kCleanupTwoDaysMs);
  file_aged(temp / "KELVON_dir/inner", "in a folder", kCleanupTwoDaysMs);
  // The folder's time is set last, because creating the file inside renews it. The folder is then
  // as old as the copy that goes, and only its being a folder keeps it.
  set_mtime_ms(temp / "KELVON_dir", kOpenContextT0 - kCleanupTwoDaysMs);
  // A link is neither removed nor followed.
  file_aged(live_.path() / "target.psd", "target", kCleanupTwoDaysMs);
  fs::create_symlink(live_.path() / "target.psd", temp / "KELVON_link.psd");
  // The system temporary folder is not where copies live.
  file_aged(system_tmp_.path() / "KELVON_elsewhere.psd", "elsewhere", kCleanupTwoDaysMs);
  // Step 3 has no folder to look at: a sibling beside a live file stays.
  file_aged(live_.path() / "S_kelvo_new.psd", "sibling", kCleanupTwoDaysMs);
  // The sibling is recorded and unchanged, so it would qualify for removal; the absence of a
  // context is what keeps it.
  remember(live_.path() / "S_kelvo_new.psd");

  history::open_version_cleanup_thread(state_);

  EXPECT_FALSE(fs::exists(temp / "KELVON_old_1a.psd"));
  for (const char* stays : {"KELVON_recent_2b.psd", "KELVON_future.psd", "kelvon_lower.psd", "KELVON",
                            "KELVON_dir/inner"}) {
    EXPECT_TRUE(fs::exists(temp / stays)) << stays;
  }
  // symlink_status looks at the link itself, whereas exists would follow it and report on the
  // target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp / "KELVON_link.psd")));
  EXPECT_TRUE(fs::exists(live_.path() / "target.psd"));
  EXPECT_TRUE(fs::exists(system_tmp_.path() / "KELVON_elsewhere.psd"));
  EXPECT_TRUE(fs::exists(live_.path() / "S_kelvo_new.psd"));
}

TEST_F(OpenedCopyCleanupTest, APrivateFolderReplacedByALinkIsNotFollowed) {
  // Only the parent is created, because the folder's own path must stay free for the link made
  // below.
  const fs::path temp = desktop::private_temp_dir_path();
  fs::create_directories(temp.parent_path());
  // By name and age this file would be removed if the clean-up went through the link.
  file_aged(live_.path() / "KELVON_S_1.psd", "old", kCleanupTwoDaysMs);
  fs::create_directory_symlink(live_.path(), temp);

  history::open_version_cleanup_thread(state_);

  EXPECT_TRUE(fs::exists(live_.path() / "KELVON_S_1.psd"));
}

TEST_F(OpenedCopyCleanupTest, TheOpenedCopyStaysWhateverItsAge) {
  const fs::path temp = temp_dir();
  // Both files have the same age and neither is recorded, so only the context can tell them apart.
  file_aged(temp / "KELVON_S_open.psd", "opened", kCleanupTwoDaysMs);
  file_aged(temp / "KELVON_S_other.psd", "other", kCleanupTwoDaysMs);
  // The kept path is compared by its file-name key: spaces around it and a trailing
  // separator do not matter.
  context_at("  " + (temp / "KELVON_S_open.psd").string() + "/ ");

  history::open_version_cleanup_thread(state_);

  EXPECT_TRUE(fs::exists(temp / "KELVON_S_open.psd"));
  EXPECT_FALSE(fs::exists(temp / "KELVON_S_other.psd"));
}

TEST_F(OpenedCopyCleanupTest, ATemporaryCopyChangedSinceItWasWrittenStays) {
  const fs::path temp = temp_dir();
  file_aged(temp / "KELVON_S_edited.psd", "as written", kCleanupTwoDaysMs + kCleanupHourMs);
  remember(temp / "KELVON_S_edited.psd");
  // The rewrite changes both size and time, yet leaves the file two days old. By age alone it
  // would go; the difference from the record is what keeps it.
  file_aged(temp / "KELVON_S_edited.psd", "the user's conflicting save", kCleanupTwoDaysMs);
  file_aged(temp / "KELVON_S_untouched.psd", "as written", kCleanupTwoDaysMs);
  remember(temp / "KELVON_S_untouched.psd");

  history::open_version_cleanup_thread(state_);

  EXPECT_TRUE(fs::exists(temp / "KELVON_S_edited.psd"));
  EXPECT_FALSE(fs::exists(temp / "KELVON_S_untouched.psd"));
  // The record forgets the copy that went and keeps the one that stayed.
  EXPECT_EQ(recorded_paths(), std::vector<std::string>{(temp / "KELVON_S_edited.psd").string()});
}

TEST_F(OpenedCopyCleanupTest, SiblingsOfTheOpenedFileGoOnlyWhenUnchanged) {
  const std::string content = "version content";
  history::LocalHistoryVersion hashed;
  hashed.id = "ev_hashed";
  hashed.timestamp_ms = 1;
  hashed.reason = "saved";
  // This version has a hash but no stored bytes, while the next has stored bytes but no hash. Each
  // way of recognising a copy's content is thus tested without help from the other.
  hashed.content_hash = sha256_hex(content);
  history::LocalHistoryVersion stored;
  stored.id = "ev_stored";
  stored.timestamp_ms = 2;
  stored.reason = "saved";
  stored.snapshot_rel = history::version_snapshot_rel_path("drive_local_1", "art/S.psd", "ev_stored");
  stored.size_bytes = content.size();
  put(*resolve_data_path(root_.path(), stored.snapshot_rel), content);
  write_history("drive_local_1", "art/S.psd", {hashed, stored});

  const fs::path dir = live_.path();
  struct Case {
    const char* name;
    const char* version;  // recorded as a copy of it; nullptr: not recorded
    // What happens to the file after it is recorded: nothing, a new time with the same bytes,
    // other bytes of another length, or other bytes of the same length.
    enum { as_written, touched, edited, edited_same_size } after;
    bool removed;
  };
  // The id ev_1 is not in the history. Its rows can still be removed, because a file whose size
  // and time match the record needs no comparison with the version.
  const Case cases[] = {
      {"S_kelvo_new.psd", "ev_1", Case::as_written, true},
      {"S_kelvo_new_12.PSD", "ev_1", Case::as_written, true},
      {"S_kelvo_new_x.psd", "ev_1", Case::as_written, false},   // letters after the marker
      {"S_kelvo_new.png", "ev_1", Case::as_written, false},     // another extension
      {"S.psd", "ev_1", Case::as_written, false},               // the file's own name
      {"S_kelvo_new_3.psd", "ev_1", Case::as_written, false},   // the opened copy
      {"S_kelvo_new_4.psd", "ev_hashed", Case::edited, false},       // the user's edits
      {"S_kelvo_new_5.psd", "ev_hashed", Case::edited_same_size, false},
      {"S_kelvo_new_6.psd", nullptr, Case::as_written, false},  // nothing known of it
      {"S_kelvo_new_7.psd", "ev_hashed", Case::touched, true},  // content = contentHash
      {"S_kelvo_new_8.psd", "ev_stored", Case::touched, true},  // content = stored bytes
      {"S_kelvo_new_9.psd", "ev_gone", Case::touched, false},   // version unknown
  };
  for (const Case& c : cases) {
    file_aged(dir / c.name, content, kCleanupTwoDaysMs);
    if (c.version) remember(dir / c.name, c.version);
    // The new time no longer matches the record, which forces a comparison of content. The file is
    // then only an hour old and still goes if the content matches, so the age limit of temporary
    // copies does not hold for siblings.
    if (c.after == Case::touched) set_mtime_ms(dir / c.name, kOpenContextT0 - kCleanupHourMs);
    if (c.after == Case::edited) file_aged(dir / c.name, content + " and more", kCleanupHourMs);
    // Both texts have 15 bytes, so the size cannot reveal the edit; the content has to be
    // compared.
    if (c.after == Case::edited_same_size) file_aged(dir / c.name, "VERSION CONTENT", kCleanupHourMs);
  }
  // The opened path does two things: its folder is the one searched for siblings, and the file it
  // names is kept.
  context_at((dir / "S_kelvo_new_3.psd").string());

  history::open_version_cleanup_thread(state_);

  // Filled in the order in which the files were remembered. Files that stay keep their entries
  // whatever the reason they stayed, and S_kelvo_new_6.psd has none to keep.
  std::vector<std::string> still_recorded;
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    if (c.version && !c.removed) still_recorded.push_back((dir / c.name).string());
  }
  EXPECT_EQ(recorded_paths(), still_recorded);
}

// A touched sibling larger than the hash check reads into memory is kept: judging it
// would mean holding the whole version in memory at every start.
TEST_F(OpenedCopyCleanupTest, ATouchedSiblingTooLargeToCompareStays) {
  // One byte over the limit, the smallest size that is no longer compared.
  const uint64_t big = history::kOpenedCopyCompareMaxBytes + 1;
  history::LocalHistoryVersion stored;
  stored.id = "ev_big";
  stored.timestamp_ms = 2;
  stored.reason = "saved";
  stored.snapshot_rel = history::version_snapshot_rel_path("drive_local_1", "art/S.psd", "ev_big");
  stored.size_bytes = big;
  const fs::path snapshot = *resolve_data_path(root_.path(), stored.snapshot_rel);
  put(snapshot, "");
  fs::resize_file(snapshot, big);  // sparse: zeros, as the copy below
  write_history("drive_local_1", "art/S.psd", {stored});
  const fs::path copy = live_.path() / "S_kelvo_new.psd";
  put(copy, "");
  fs::resize_file(copy, big);
  set_mtime_ms(copy, kOpenContextT0 - kCleanupTwoDaysMs);
  remember(copy, "ev_big");
  // The copy was recorded with a time two days back, so this change makes the quick check of size
  // and time fail. Its bytes equal the stored version's, which leaves the size limit as the reason
  // it stays.
  set_mtime_ms(copy, kOpenContextT0 - kCleanupHourMs);
  // The context names a different sibling, so the large copy is not kept merely for being the
  // opened one.
  context_at((live_.path() / "S_kelvo_new_1.psd").string());

  history::open_version_cleanup_thread(state_);

  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(OpenedCopyCleanupTest, ABlankOpenedPathKeepsNothingAndSkipsTheSiblings) {
  const fs::path temp = temp_dir();
  file_aged(temp / "KELVON_S_1.psd", "old", kCleanupTwoDaysMs);
  file_aged(live_.path() / "S_kelvo_new.psd", "sibling", kCleanupTwoDaysMs);
  remember(live_.path() / "S_kelvo_new.psd");
  // Three spaces trim to nothing, which leaves no path to keep and no folder to search. The old
  // temporary copy therefore goes, while the sibling stays although it is recorded and unchanged.
  context_at("   ");

  history::open_version_cleanup_thread(state_);

  EXPECT_FALSE(fs::exists(temp / "KELVON_S_1.psd"));
  EXPECT_TRUE(fs::exists(live_.path() / "S_kelvo_new.psd"));
}

TEST_F(OpenedCopyCleanupTest, TheRecordKeepsOneEntryPerPathAndRefusesALink) {
  const fs::path copy = live_.path() / "S_kelvo_new.psd";
  file_aged(copy, "one", kCleanupTwoDaysMs);
  remember(copy, "ev_a");
  file_aged(copy, "two!", kCleanupHourMs);
  // Remembering the same path again replaces its entry: the version, the 4 bytes of "two!" and the
  // new time all come from the second call.
  remember(copy, "ev_b");
  auto record = history::opened_copies_load(root_.path());
  ASSERT_EQ(record.copies.size(), 1u);
  EXPECT_EQ(record.copies[0].version_id, "ev_b");
  EXPECT_EQ(record.copies[0].size_bytes, 4u);
  // The record holds nanoseconds while the test clock counts milliseconds, hence the factor of
  // 1,000,000.
  EXPECT_EQ(record.copies[0].mtime_ns, (kOpenContextT0 - kCleanupHourMs) * 1000000);

  // The target is a regular file that is already recorded, so the refusal concerns the link
  // itself. The failed call must leave the record with its single entry.
  fs::create_symlink(copy, live_.path() / "S_kelvo_new_2.psd");
  auto refused = history::remember_opened_version_path(state_, live_.path() / "S_kelvo_new_2.psd", "d", "f", "v");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "not_a_regular_file");
  EXPECT_EQ(history::opened_copies_load(root_.path()).copies.size(), 1u);
}

TEST_F(OpenedCopyCleanupTest, TheRecordKeepsTheNewestEntries) {
  history::OpenedVersionCopies stored;
  // Three entries too many, none of which exists on disk. Loading drops the first three, so it
  // starts at index 3, and it does not drop entries whose file is missing.
  for (size_t i = 0; i < history::kOpenedCopiesMax + 3; ++i) {
    stored.copies.push_back({(live_.path() / ("k" + std::to_string(i))).string(), 1, 1, "d", "f", "v"});
  }
  put(root_.path() / history::kOpenedCopiesRel, kit::to_json_pretty(stored));
  auto loaded = history::opened_copies_load(root_.path());
  ASSERT_EQ(loaded.copies.size(), history::kOpenedCopiesMax);
  EXPECT_EQ(loaded.copies.front().path, stored.copies[3].path);

  const fs::path added = live_.path() / "added";
  put(added, "x");
  ASSERT_TRUE(history::remember_opened_version_path(state_, added, "d", "f", "v").ok());
  loaded = history::opened_copies_load(root_.path());
  ASSERT_EQ(loaded.copies.size(), history::kOpenedCopiesMax);
  EXPECT_EQ(loaded.copies.back().path, added.string());
  // The load kept index 3 onwards, which filled the record. The new entry goes to the end and
  // pushes out one more from the front, so index 4 is now first.
  EXPECT_EQ(loaded.copies.front().path, stored.copies[4].path);
}

}  // namespace
}  // namespace kelvo::testing
