// The small rules of the bridge's document work: flags, base names, tokens, fresh
// contexts, host path matching and the search of a path among the drives.
#include "archive/version_location.h"
#include "host_bridge/current_document.h"
#include "host_bridge/host_path_matching.h"
#include "host_bridge/host_request_helpers.h"
#include "host_routes_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HostRoutesTest;

// The text is trimmed and its case ignored, then compared as a whole word: " TRUE " counts, while
// "truee" and "true." do not. A missing value is false.
TEST(HostRequestRules, TruthyTexts) {
  for (const char* yes : {" TRUE ", "Yes", "1", "on"}) EXPECT_TRUE(parse_truthy_text(std::string(yes))) << yes;
  for (const char* no : {"truee", "enabled", "0", "", "y", "true."}) EXPECT_FALSE(parse_truthy_text(std::string(no))) << no;
  EXPECT_FALSE(parse_truthy_text(std::nullopt));
}

// Both kinds of slash separate, whatever the platform. Slashes at the end are skipped, so D:/a/b/
// gives b, and a path of nothing but slashes gives an empty name. Spaces around the name are
// trimmed.
TEST(HostRequestRules, BaseNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Work\\poster.psd", "poster.psd"}, {"D:/a/b/", "b"}, {"///", ""}, {"a/ b.psd ", "b.psd"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(host_path_base_name(path), name) << path;
}

// Characters outside the kept set become underscores, underscores at the ends are trimmed, and an
// empty result becomes a single one. In "My File (v2).psd" the space and the bracket after it each
// give one, hence the double underscore.
TEST(HostRequestRules, FileNameTokens) {
  EXPECT_EQ(file_name_token("My File (v2).psd"), "My_File__v2_.psd");
  EXPECT_EQ(file_name_token("__x__"), "x");
  EXPECT_EQ(file_name_token("포스터"), "_");
  EXPECT_EQ(file_name_token("#!?"), "_");
  // The last letter before the dash is two bytes long but gives one underscore, so characters are
  // replaced and not bytes.
  EXPECT_EQ(file_name_token("a b/c\xCE\xB1-d.e"), "a_b_c_-d.e");
  EXPECT_EQ(file_name_token(std::string(100, 'a')), std::string(64, 'a'));
}

TEST(HostRequestRules, OutsideNamesAndTexts) {
  EXPECT_EQ(check_host_file_name("../x").error(), "invalid_path");
  EXPECT_EQ(check_host_file_name("a/../../x").error(), "invalid_path");
  EXPECT_EQ(check_host_file_name("/abs").error(), "invalid_path");
  EXPECT_EQ(check_host_file_name("C:\\x").error(), "invalid_path");
  EXPECT_EQ(check_host_file_name("a\nb").error(), "invalid_input");
  // Two dots inside a name are harmless; only a whole segment of two dots climbs out of the
  // folder.
  EXPECT_TRUE(check_host_file_name("notes..old.psd").ok());
  EXPECT_EQ(check_host_text("id\x7f").error(), "invalid_input");
  // Unlike a token, this name drops unsuitable characters and puts nothing in their place, so "Doc
  // 42/" becomes Doc42. An id with nothing left becomes unknown.
  EXPECT_EQ(ephemeral_file_name("Doc 42/\xCE\xB1"), "_kelvo/unsaved/ps-Doc42.psd");
  EXPECT_EQ(ephemeral_file_name("#!?"), "_kelvo/unsaved/ps-unknown.psd");
}

TEST(HostPathRules, MatchingHostPathsToTrackedFiles) {
  // Only the base names count. The host's name loses its marker and number, becoming poster.psd,
  // which equals Poster.PSD when case is ignored.
  EXPECT_TRUE(host_path_matches_file("Projects/Poster.PSD", "C:\\Users\\u\\Desktop\\poster_kelvo_new_3.psd"));
  EXPECT_FALSE(host_path_matches_file("   ", "C:\\Users\\u\\Desktop\\poster.psd"));
  // Stripping the marker here would leave no name before the extension, so the name stays whole.
  // It then matches only a tracked file that is really called that, as the next line shows.
  EXPECT_FALSE(host_path_matches_file("x.psd", "C:/d/_kelvo_new.psd"));
  EXPECT_TRUE(host_path_matches_file("_kelvo_new.psd", "C:/d/_kelvo_new.psd"));
  EXPECT_EQ(strip_open_copy_marker("Poster_kelvo_new_3.psd"), "Poster.psd");

  history::OpenContext cloud;
  cloud.drive_id = std::string(archive::kCloudHistoryDriveId);
  cloud.file_name = "art/logo.psd";
  // In a cloud context a copy is known by its capital KELVON_ prefix, in any folder, or by the
  // tracked file's own base name in any case. The prefix itself is case-sensitive.
  EXPECT_TRUE(host_path_is_cloud_open_copy(cloud, "/tmp/any/KELVON_8f2c.psd"));
  EXPECT_FALSE(host_path_is_cloud_open_copy(cloud, "/tmp/any/kelvon_8f2c.psd"));
  EXPECT_TRUE(host_path_is_cloud_open_copy(cloud, "/tmp/any/LOGO.psd"));
  // The same context with only the drive changed, so the refusal below comes from the drive not
  // being the cloud one.
  history::OpenContext local = cloud;
  local.drive_id = "d1";
  EXPECT_FALSE(host_path_is_cloud_open_copy(local, "/tmp/any/KELVON_8f2c.psd"));
}

class PathSearchTest : public HostRoutesTest {};

TEST_F(PathSearchTest, TheDeeperFolderWinsUnlessOnlyTheOtherFileHasVersions) {
  fs::create_directories(work_.path() / "client");
  DrivesFile drives;
  // Drive B lies inside drive A, so one path belongs to both: client/logo.ai on A and logo.ai on
  // B. Writing the file replaces the fixture's own drive d1.
  drives.drives = {testing::mounted_local_drive("A", "Work", work_.path()),
                   testing::mounted_local_drive("B", "Client", work_.path() / "client")};
  ASSERT_TRUE(drives_json_write(root_.path(), kDrivesFileRel, drives).ok());
  // The folder part is put in capitals to show that the search ignores case. The path need not
  // exist on disk, and no file has been made there.
  std::string upper = work_.path().string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string path = upper + "/client/logo.ai";  // a backslash would be a character of a name

  auto found = locate_tracked_file_by_path(*state_, path);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  // Neither file has versions yet, so the deeper folder decides.
  EXPECT_EQ(**found, (TrackedFile{"B", "logo.ai"}));

  // Now only A's file has a history, and that outweighs B's deeper folder.
  capture::RecordVersionRequest request;
  request.drive_id = "A";
  request.file_name = "client/logo.ai";
  request.reason = "saved";
  request.content = "logo";
  ASSERT_TRUE(capture::record_local_version(*state_, request).ok());
  found = locate_tracked_file_by_path(*state_, path);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->drive_id, "A");
  EXPECT_EQ((*found)->file_name, "client/logo.ai");

  // The drive's own folder names no file, and paths with dot segments are not resolved. All of
  // these are answered as nothing found and not as an error.
  for (const std::string& outside :
       {work_.path().string(), std::string("/elsewhere/logo.ai"), work_.path().string() + "/a/../logo.ai",
        work_.path().string() + "/./logo.ai"}) {
    auto none = locate_tracked_file_by_path(*state_, outside);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << outside;
  }
}

TEST_F(PathSearchTest, FreshContextsAndStableIds) {
  open_context("d1", "art.psd");
  EXPECT_TRUE(open_context_load_fresh(*state_).has_value());
  // An age of exactly 8 hours is still fresh; the one millisecond added next makes the context
  // stale, and the load that finds it so deletes the file.
  clock_->set_wall_ms(now() + 28'800'000);
  EXPECT_TRUE(open_context_load_fresh(*state_).has_value());
  clock_->set_wall_ms(now() + 1);
  EXPECT_FALSE(open_context_load_fresh(*state_).has_value());
  EXPECT_FALSE(fs::exists(root_.path() / "Metadata/OpenContext.json"));

  ASSERT_TRUE(history::open_context_begin(*state_, "A", "art.psd", "", "", std::string_view("sf_1")).ok());
  // The context was opened for art.psd, yet art.psb on the same drive gets its id, so the two
  // endings count as one document. On another drive even the same name does not.
  EXPECT_EQ(stable_file_id_for_document(*state_, "A", "art.psb"), "sf_1");
  EXPECT_NE(stable_file_id_for_document(*state_, "B", "art.psd"), std::optional<std::string>("sf_1"));
}

}  // namespace
}  // namespace kelvo
