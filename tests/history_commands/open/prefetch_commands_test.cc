// Preparing a version's copy ahead of an isolated open, and resolving a client-share
// link's target, through the real dispatcher on captured versions.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/restored_thumbnails.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/opened_copy_names.h"
#include "history_commands/open/open_commands_fixture.h"
#include "history_commands/open/prefetch_commands.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// prefetch_args always sets forceIsolated, because the command refuses a request that lacks it or
// gives it as text. The tests send requests through the fixture's ok and rejected helpers, then
// look at the drive folder, the private folder or the in-process registry to see what a prefetch
// left behind.
class PrefetchTest : public testing::OpenCommandsTest {
 protected:
  json prefetch_args(const std::string& file, const std::string& version, bool isolated = true) {
    json args = open_args(file, version);
    args["forceIsolated"] = isolated;
    return args;
  }
};

TEST_F(PrefetchTest, TwoPrefetchesLeaveTwoSiblingsAndTheRegistryNamesTheLast) {
  const std::string v1 = capture("a.psd", "version one");
  testing::put(folder_.path() / "a.psd", "live");
  EXPECT_TRUE(ok("prefetch_history_version_for_open", prefetch_args("a.psd", v1)).is_null());
  EXPECT_TRUE(ok("prefetch_history_version_for_open", prefetch_args("a.psd", v1)).is_null());
  // Both copies remain: unlike an isolated open, a prefetch does not clear away an earlier
  // untouched sibling, and the next one takes the number 2.
  EXPECT_EQ(drive_names(), (std::vector<std::string>{"a.psd", "a_kelvo_new.psd", "a_kelvo_new_2.psd"}));
  EXPECT_EQ(testing::slurp(folder_.path() / "a_kelvo_new.psd"), "version one");
  EXPECT_EQ(testing::slurp(folder_.path() / "a_kelvo_new_2.psd"), "version one");
  EXPECT_EQ(testing::slurp(folder_.path() / "a.psd"), "live");

  // The drive id is given with blanks around it and must still produce the key under which the
  // command recorded the copy. The true at the end selects the isolated key; false gives the
  // "live" ending checked below.
  auto record = history_commands::prefetch_registry_find(
      history_commands::prefetch_registry_key(" " + drive_ + " ", "a.psd", v1, true));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->path, folder_.path() / "a_kelvo_new_2.psd");
  EXPECT_EQ(record->materialized_bytes, std::string("version one").size());
  EXPECT_EQ(history_commands::prefetch_registry_key("d", "f", "v", false), "d::f::v::live");
  EXPECT_TRUE(progress_->take().empty());  // a prefetch emits nothing
  EXPECT_TRUE(opener_->calls().empty());
}

TEST(PrefetchRegistry, StaysWithinItsByteBoundAndKeepsTheNewest) {
  // The registry is shared by the whole process, so entries left by earlier tests would upset both
  // the byte count and the order of removal.
  history_commands::prefetch_registry_drop();
  const std::string folder = "/copies/" + std::string(1000, 'p');
  // The folder text is 8 + 1000 = 1008 bytes. Dividing the bound by that and adding 50 gives more
  // entries than fit even when nothing but the folder text is counted, so some must be dropped.
  const size_t count = history_commands::kPrefetchRegistryMaxBytes / folder.size() + 50;
  for (size_t i = 0; i < count; ++i) {
    history_commands::prefetch_registry_record("k" + std::to_string(i), folder + std::to_string(i), i);
    // The bound is checked after each insertion, so going over it for a moment and trimming later
    // would fail too.
    ASSERT_LE(history_commands::prefetch_registry_bytes(), history_commands::kPrefetchRegistryMaxBytes);
  }
  const auto newest = history_commands::prefetch_registry_find("k" + std::to_string(count - 1));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->path, folder + std::to_string(count - 1));
  EXPECT_FALSE(history_commands::prefetch_registry_find("k0").has_value()) << "the oldest went first";

  history_commands::prefetch_registry_drop();
  EXPECT_EQ(history_commands::prefetch_registry_bytes(), 0u);
  EXPECT_FALSE(history_commands::prefetch_registry_find("k" + std::to_string(count - 1)).has_value());
}

TEST_F(PrefetchTest, TheNextIsolatedOpenRemovesAnUntouchedPrefetchedSiblingButNotAnEditedOne) {
  const std::string v1 = capture("a.psd", "version one");
  const std::string v2 = capture("a.psd", "version two");
  EXPECT_TRUE(ok("prefetch_history_version_for_open", prefetch_args("a.psd", v1)).is_null());
  EXPECT_TRUE(ok("prefetch_history_version_for_open", prefetch_args("a.psd", v2)).is_null());
  // The first sibling stays exactly as the prefetch wrote it and the second no longer does; that
  // difference decides which of them the open may remove.
  testing::put(folder_.path() / "a_kelvo_new_2.psd", "edited by hand");

  json args = open_args("a.psd", v2);
  args["forceIsolated"] = true;
  // The edited copy keeps the number 2 and is not opened in place of the version, although it was
  // prefetched for this same v2. The open writes a fresh copy as number 3.
  EXPECT_EQ(ok("open_history_version_in_default_app", args),
            json({{"openedPath", (folder_.path() / "a_kelvo_new_3.psd").string()}}));
  EXPECT_EQ(drive_names(), (std::vector<std::string>{"a.psd", "a_kelvo_new_2.psd", "a_kelvo_new_3.psd"}));
  EXPECT_EQ(testing::slurp(folder_.path() / "a_kelvo_new_2.psd"), "edited by hand");
}

TEST_F(PrefetchTest, RefusalsWriteNothing) {
  const std::string v1 = capture("a.psd", "version one");
  json missing = open_args("a.psd", v1);
  // The message names the field, which sets this failure apart from the plain codes in the table
  // below.
  EXPECT_NE(rejected("prefetch_history_version_for_open", missing).find("forceIsolated"), std::string::npos);
  json text = open_args("a.psd", v1);
  // Text is not converted: "true" in quotes is refused just like a missing value.
  text["forceIsolated"] = "true";
  EXPECT_NE(rejected("prefetch_history_version_for_open", text).find("forceIsolated"), std::string::npos);
  json long_cloud = prefetch_args("a.psd", v1);
  long_cloud["cloudVersionId"] = std::string(8193, 'c');
  struct Case {
    json args;
    std::string code;
  };
  // An id beginning with "path:" is refused for its form, while "ev_missing" is well formed and
  // gets as far as the lookup, hence the different code.
  const std::vector<Case> cases = {
      {prefetch_args("a.psd", v1, false), "invalid_input"},  // after the version was resolved
      {long_cloud, "invalid_input"},
      {prefetch_args("a.psd", "path:x"), "invalid_input"},
      {prefetch_args("a.psd", "ev_missing"), "version_not_found"},
  };
  for (const auto& c : cases) {
    // The arguments are cut to 80 characters in the message so that the very long cloud id does
    // not flood it.
    EXPECT_EQ(rejected("prefetch_history_version_for_open", c.args), c.code) << c.args.dump().substr(0, 80);
  }
  json blank_cloud = prefetch_args("a.psd", v1);
  blank_cloud["cloudVersionId"] = "   ";  // counts as absent
  EXPECT_TRUE(ok("prefetch_history_version_for_open", blank_cloud).is_null());
  // The one sibling comes from the accepted request just above, and it has no number. A copy left
  // by any of the refusals would show up here as an extra file.
  EXPECT_EQ(drive_names(), (std::vector<std::string>{"a.psd", "a_kelvo_new.psd"}));
}

TEST_F(PrefetchTest, WithoutALiveFolderTheTemporaryCopyIsRewrittenAndOthersGo) {
  const std::string v1 = capture("poster.psd", "old poster");
  const std::string stable = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The stable id becomes part of the temporary copy's name, so setting it here lets the test work
  // out the exact path. It is set before the drive is removed.
  ASSERT_TRUE(history::set_stable_file_id(root_.path(), drive_, "poster.psd", stable).ok());
  ok("remove_drive", {{"id", drive_}});
  fs::remove(folder_.path() / "poster.psd");
  ASSERT_TRUE(fs::create_directories(private_dir()));
  // This copy belongs to another file but carries the same prefix and lies in the same folder, so
  // the prefetch must clear it away.
  testing::put(private_dir() / "KELVON_other_x.psd", "another file's copy");

  EXPECT_TRUE(ok("prefetch_history_version_for_open", prefetch_args("poster.psd", v1)).is_null());
  const fs::path copy = private_dir() / ("KELVON_poster_" + stable + ".psd");
  EXPECT_EQ(testing::slurp(copy), "old poster");
  EXPECT_FALSE(fs::exists(private_dir() / "KELVON_other_x.psd"));
  // Changing the copy shows that the second prefetch writes the bytes again instead of accepting a
  // file that already exists. Temporary copies keep one name and are not numbered like siblings.
  testing::put(copy, "stale");
  EXPECT_TRUE(ok("prefetch_history_version_for_open", prefetch_args("poster.psd", v1)).is_null());
  EXPECT_EQ(testing::slurp(copy), "old poster");
}

TEST_F(PrefetchTest, AFileNameThatDoesNotJoinUnderTheFolderIsRefusedWithItsText) {
  // A version recorded under a name with a ".." component (written by an older program).
  const fs::path elsewhere = folder_.path() / "x.psd";
  // This is where "sub/../x.psd" would lead if the dots were resolved, so a readable file does
  // exist and the refusal must come from the name itself.
  testing::put(elsewhere, "bytes");
  capture::RecordVersionRequest request{drive_, "sub/../x.psd", "manual_backup", elsewhere};
  auto recorded = capture::record_local_version(*env_.state, request);
  // The test needs such a version in the history; where recording it is refused there is nothing
  // to open, so it is skipped and not failed.
  if (!recorded.ok()) GTEST_SKIP() << "the history refuses such names: " << recorded.error().message;
  EXPECT_EQ(rejected("prefetch_history_version_for_open", prefetch_args("sub/../x.psd", recorded->item.id)),
            "invalid_path:invalid_path");
  EXPECT_EQ(rejected("open_history_version_in_default_app", open_args("sub/../x.psd", recorded->item.id)),
            "invalid_path:invalid_path");
}

// The fixture is unchanged; the separate name only groups the link tests as a suite of their own.
class ShareNavigationTest : public testing::OpenCommandsTest {};

TEST_F(ShareNavigationTest, ALinkFindsTheVersionByCloudIdOrById) {
  const std::string v1 = capture("a.psd", "one");
  const std::string v2 = capture("a.psd", "two");
  const std::string stable = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(history::set_stable_file_id(root_.path(), drive_, "a.psd", stable).ok());

  // The version's own id is passed where a cloud id is expected, with a leading blank that must be
  // trimmed. The answer carries the id without the blank.
  const json found = ok("resolve_client_share_navigation", {{"stableFileId", stable}, {"cloudVersionId", " " + v1}});
  EXPECT_EQ(found, (json{{"driveId", drive_}, {"fileName", "a.psd"}, {"versionId", v1}}));
  EXPECT_EQ(ok("resolve_client_share_navigation", {{"stableFileId", stable}, {"cloudVersionId", v2}})["versionId"], v2);
  // An unknown version, a blank one and an unknown file all give a successful null answer and not
  // an error. The last case uses a version that exists, so the lookup is bound to the file the
  // stable id names.
  EXPECT_TRUE(ok("resolve_client_share_navigation", {{"stableFileId", stable}, {"cloudVersionId", "cv_none"}})
                  .is_null());
  EXPECT_TRUE(ok("resolve_client_share_navigation", {{"stableFileId", stable}, {"cloudVersionId", "  "}}).is_null());
  EXPECT_TRUE(ok("resolve_client_share_navigation",
                 {{"stableFileId", "11111111-2222-4333-8444-555555555555"}, {"cloudVersionId", v1}})
                  .is_null());
}

}  // namespace
}  // namespace kelvo
