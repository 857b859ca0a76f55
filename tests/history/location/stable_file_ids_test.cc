// Stable file ids: one key per file however its name is written, ids made as
// version-4 UUIDs and kept, renames that carry the id, and the collision that keeps
// both entries.

#include <gtest/gtest.h>

#include "history/location/stable_file_ids.h"
#include "support/temp_folder.h"
#include "support/text_match.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Drives the stable id table through its public functions on a fresh temporary root per test: ids
// are created, set, moved and looked up, and later calls must find what earlier ones stored under
// that root. An entry is keyed by drive and file name, and the id is its value. Create and set
// keep an id already there, with one drive as the exception, and a move takes the id to a new key
// unless that key is taken.
TEST(StableFileIds, KeysAreTheNamesFileKeys) {
  // The dot after \xA9 ends the hex escape; a letter a to f or a digit there would be read as part
  // of it.
  const std::string composed = "caf\xC3\xA9.psd";     // é as one code point
  const std::string decomposed = "cafe\xCC\x81.psd";  // e and a combining accent
  // Slashes at both ends are dropped while the inner one stays. Adding '\0' as a char keeps the
  // NUL in the string.
  EXPECT_EQ(history::stable_file_id_key("drive_local_1", "/Work/" + composed + "/"),
            std::string("drive_local_1") + '\0' + "Work/" + composed);
  EXPECT_NE(history::stable_file_id_key("drive_local_1", "Work/" + decomposed),
            history::stable_file_id_key("drive_local_1", "Work/" + composed)) << "a decomposed twin";
  EXPECT_NE(history::stable_file_id_key("drive_local_1", "Work\\" + composed),
            history::stable_file_id_key("drive_local_1", "Work/" + composed)) << "a backslash";
  EXPECT_EQ(history::stable_file_id_key("/drive_local_1/", "a.psd"), std::string("drive_local_1") + '\0' + "a.psd");

  TempFolder root;
  auto made = history::get_or_create_stable_file_id(root.path(), "drive_local_1", "Work/" + composed + "/");
  ASSERT_TRUE(made.ok());
  // The id was made under a name with a trailing slash and is read with a leading one; both trim
  // to one key, so the table ends with a single entry.
  EXPECT_EQ(history::stable_file_id_get(root.path(), "drive_local_1", "/Work/" + composed), *made);
  auto again = history::get_or_create_stable_file_id(root.path(), "drive_local_1", "Work/" + composed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(history::load_cloud_history_file_ids(root.path()).size(), 1u);
}

TEST(StableFileIds, CreatedIdsAreRandomVersion4Uuids) {
  TempFolder root;
  // The fixed 4 is the UUID version digit, and [89ab] holds the variant bits.
  const std::string v4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  auto a = history::get_or_create_stable_file_id(root.path(), "d", "a.psd");
  auto b = history::get_or_create_stable_file_id(root.path(), "d", "b.psd");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(testing::matches_whole(*a, v4)) << *a;
  EXPECT_TRUE(testing::matches_whole(*b, v4)) << *b;
  EXPECT_NE(*a, *b);
}

TEST(StableFileIds, TheFirstRecordedIdWinsExceptOnTheCloudOnlyDrive) {
  TempFolder root;
  EXPECT_EQ(history::set_stable_file_id(root.path(), "d", "a.psd", "  first ").value(), "first");
  // The call succeeds but returns the id in force, so a caller must use the result and not the id
  // it passed in.
  EXPECT_EQ(history::set_stable_file_id(root.path(), "d", "a.psd", "second").value(), "first");
  const std::string server(history::kCloudHistoryServerDriveId);
  EXPECT_EQ(history::set_stable_file_id(root.path(), server, "a.psd", "first").value(), "first");
  EXPECT_EQ(history::set_stable_file_id(root.path(), server, "a.psd", "second").value(), "second");
  // The id is trimmed before it is judged, so three spaces count as empty and are refused.
  auto blank = history::set_stable_file_id(root.path(), "d", "b.psd", "   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "empty_stable_file_id");
}

TEST(StableFileIds, RenameCarriesTheIdAndACollisionKeepsBoth) {
  TempFolder root;
  std::string moved = history::get_or_create_stable_file_id(root.path(), "d", "old.psd").value();
  auto result = history::move_stable_file_id(root.path(), "d", "old.psd", "new.psd");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, moved);
  EXPECT_FALSE(history::stable_file_id_get(root.path(), "d", "old.psd").has_value());
  EXPECT_EQ(history::stable_file_id_get(root.path(), "d", "new.psd"), moved);

  std::string other = history::get_or_create_stable_file_id(root.path(), "d", "other.psd").value();
  // new.psd already holds the first id, so the move fails and both entries stay as they were.
  auto collision = history::move_stable_file_id(root.path(), "d", "other.psd", "new.psd");
  ASSERT_FALSE(collision.ok());
  EXPECT_EQ(collision.error().kind, IoErrorKind::already_exists);
  EXPECT_EQ(collision.error().message, "stable_file_id_collision");
  EXPECT_EQ(history::stable_file_id_get(root.path(), "d", "other.psd"), other);
  EXPECT_EQ(history::stable_file_id_get(root.path(), "d", "new.psd"), moved);

  // A source without an id is no error: the result is ok and holds an empty optional.
  auto nothing = history::move_stable_file_id(root.path(), "d", "never.psd", "fresh.psd");
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
}

TEST(StableFileIds, LookupsByIdFindTheFileAndRefuseAmbiguity) {
  TempFolder root;
  ASSERT_TRUE(history::set_stable_file_id(root.path(), "d", "a.psd", "shared").ok());
  auto by_id = history::stable_file_id_lookup_by_id(root.path(), " shared ");
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(*by_id, (std::pair<std::string, std::string>{"d", "a.psd"}));
  EXPECT_EQ(history::stable_file_id_lookup_unique(root.path(), "shared"), by_id);
  // Two files may hold the same id. The unique lookup then gives nothing, while the plain one
  // still returns a match; which of the two is left open here.
  ASSERT_TRUE(history::set_stable_file_id(root.path(), "e", "b.psd", "shared").ok());
  EXPECT_FALSE(history::stable_file_id_lookup_unique(root.path(), "shared").has_value());
  EXPECT_TRUE(history::stable_file_id_lookup_by_id(root.path(), "shared").has_value());
  EXPECT_FALSE(history::stable_file_id_lookup_by_id(root.path(), "  ").has_value());
}

}  // namespace
}  // namespace kelvo::testing
