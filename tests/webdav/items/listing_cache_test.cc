// Saving a drive's store with its listing files: what is written, in which order, what
// is deleted, and when nothing is written at all.
#include "webdav/items/listing_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"

namespace kelvo::webdav {
namespace {

// Builds item maps in memory, saves them through the listing writer and inspects the resulting
// tree: the store file and one JSON listing for each folder with children. A rewritten file gets a
// new inode, so comparing inode numbers tells whether a save touched it. Item ids come from the
// parent path and name, while listing files are named by parent id, so a child must carry the id
// of its folder's record. The later tests change an existing store in place, including a missing
// and a damaged one.
constexpr const char* kListingTestDrive = "drive_webdav_1700000000001";

// The parent's path and id are separate arguments and are not checked against each other. The path
// feeds the item's own id, and the parent id decides which listing shows it. Size, mtime, etag and
// content version stay absent.
ItemRecord listing_test_record(const std::string& parent_path, const std::string& parent_id, const std::string& name,
                               bool is_dir) {
  ItemRecord r;
  r.item_id = webdav_item_id(parent_path, name);
  r.parent_id = parent_id;
  r.path = remote_child_path(parent_path, name);
  r.name = name;
  r.is_dir = is_dir;
  return r;
}

void listing_test_add(ItemMap& map, const ItemRecord& r) { map[r.item_id] = r; }

class ListingCacheTest : public ::testing::Test {
 protected:
  // The layout is spelled out here instead of being asked of the code under test, so a change of
  // folder names makes these tests fail.
  std::filesystem::path listings() const { return root_.path() / "Metadata" / "Listings" / kListingTestDrive; }
  std::filesystem::path store_file() const { return items_store_path(root_.path(), kListingTestDrive).value(); }
  std::filesystem::path listing_of(const std::string& id) const { return listings() / (id + ".json"); }
  IoStatus save(const ItemMap& map) { return webdav_write_listing(root_.path(), kListingTestDrive, map); }

  testing::TempFolder root_;
};

TEST_F(ListingCacheTest, ListingsHoldEachFoldersChildrenInListingOrder) {
  ItemMap map;
  const ItemRecord docs = listing_test_record("", std::string(kRootContainerId), "Docs", true);
  listing_test_add(map, docs);
  // By name alone A would come before Docs. The order expected below, Docs, A, a, b, therefore
  // shows that folders precede files.
  for (const char* name : {"b", "A", "a"}) listing_test_add(map, listing_test_record("", std::string(kRootContainerId), name, false));
  listing_test_add(map, listing_test_record("/Docs", docs.item_id, "x", false));
  ASSERT_TRUE(save(map).ok());

  const std::string root_listing = testing::slurp(listing_of(std::string(kRootContainerId)));
  const size_t d = root_listing.find("\"name\": \"Docs\"");
  const size_t upper = root_listing.find("\"name\": \"A\"");
  const size_t lower = root_listing.find("\"name\": \"a\"");
  const size_t b = root_listing.find("\"name\": \"b\"");
  // Checking b alone is enough. A failed find gives npos, the largest size_t, so the chain of
  // less-than checks ending at a found b fails if any earlier name is missing.
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(d, upper);
  EXPECT_LT(upper, lower);
  EXPECT_LT(lower, b);
  EXPECT_NE(testing::slurp(listing_of(docs.item_id)).find("\"path\": \"/Docs/x\""), std::string::npos);
  // Every key is written, null for what is absent.
  EXPECT_NE(root_listing.find("\"etag\": null"), std::string::npos);
  auto back = items_store_load_domain(root_.path(), kListingTestDrive);
  ASSERT_TRUE(back.ok());
  // Full equality also covers the absent fields, which must come back absent and not as zero or
  // empty text.
  EXPECT_EQ(*back, map);
}

TEST_F(ListingCacheTest, SavingAnUnchangedMapWritesNothing) {
  ItemMap map;
  listing_test_add(map, listing_test_record("", std::string(kRootContainerId), "a", false));
  ASSERT_TRUE(save(map).ok());
  const auto store_inode = testing::inode_of(store_file());
  const auto listing_inode = testing::inode_of(listing_of(std::string(kRootContainerId)));
  // A save that does write removes foreign files from this folder, so the survival of this one
  // shows that the cleanup did not run either.
  testing::put(listings() / "notes.txt", "left alone while nothing changes");
  ASSERT_TRUE(save(map).ok());
  EXPECT_EQ(testing::inode_of(store_file()), store_inode);
  EXPECT_EQ(testing::inode_of(listing_of(std::string(kRootContainerId))), listing_inode);
  EXPECT_TRUE(std::filesystem::exists(listings() / "notes.txt"));
  // A path given in another spelling of its canonical form is the same map.
  ItemMap respelled = map;
  // Paths are brought to one form before the comparison: "a/" gains its leading slash and loses
  // the trailing one, giving the stored "/a".
  respelled.begin()->second.path = "a/";
  ASSERT_TRUE(save(respelled).ok());
  EXPECT_EQ(testing::inode_of(store_file()), store_inode);
}

TEST_F(ListingCacheTest, StaleListingFilesAreDeletedAndFoldersLeftAlone) {
  ItemMap map;
  const ItemRecord docs = listing_test_record("", std::string(kRootContainerId), "Docs", true);
  const ItemRecord x = listing_test_record("/Docs", docs.item_id, "x", false);
  listing_test_add(map, docs);
  listing_test_add(map, x);
  ASSERT_TRUE(save(map).ok());
  ASSERT_TRUE(std::filesystem::exists(listing_of(docs.item_id)));
  testing::put(listings() / "notes.txt", "stale");
  std::filesystem::create_directories(listings() / "kept-folder");

  // Docs keeps its own record and its place in the root's listing. Only the listing file named
  // after it has nothing left to hold.
  map.erase(x.item_id);  // Docs loses its last child
  ASSERT_TRUE(save(map).ok());
  EXPECT_FALSE(std::filesystem::exists(listing_of(docs.item_id)));
  EXPECT_FALSE(std::filesystem::exists(listings() / "notes.txt"));
  // The cleanup takes files, whatever their extension, and passes over directories.
  EXPECT_TRUE(std::filesystem::is_directory(listings() / "kept-folder"));
  EXPECT_TRUE(std::filesystem::exists(listing_of(std::string(kRootContainerId))));
}

TEST_F(ListingCacheTest, ResetEmptiesTheStoreAndTheListings) {
  ItemMap map;
  const ItemRecord docs = listing_test_record("", std::string(kRootContainerId), "Docs", true);
  listing_test_add(map, docs);
  listing_test_add(map, listing_test_record("/Docs", docs.item_id, "x", false));
  ASSERT_TRUE(save(map).ok());
  ASSERT_TRUE(webdav_listing_cache_reset(root_.path(), kListingTestDrive).ok());
  // Reset writes an empty store and an empty root listing instead of deleting them. The root's
  // listing stays even without children, while that of another folder goes.
  EXPECT_EQ(testing::slurp(store_file()), "{}");
  EXPECT_EQ(testing::slurp(listing_of(std::string(kRootContainerId))), "[]");
  EXPECT_FALSE(std::filesystem::exists(listing_of(docs.item_id)));
}

TEST_F(ListingCacheTest, ParentIdsOfAnotherFormNameNoFile) {
  ItemMap map;
  // A climb out of the folder, a well-formed id followed by a climb, and a plain name that is
  // neither the root's id nor an item id.
  for (const char* parent : {"../../outside", "item_0000000000000000/../../x", "NSFileProviderTrashContainerItemIdentifier"}) {
    // The three records share the parent path /p, and ids depend on path and name. The running
    // number gives them distinct ids, as otherwise each would overwrite the one before.
    ItemRecord r = listing_test_record("/p", parent, std::string("child-of-") + std::to_string(map.size()), false);
    listing_test_add(map, r);
  }
  ASSERT_TRUE(save(map).ok());
  // Used unchecked, the first parent would resolve from Metadata/Listings/<drive> two levels up,
  // to this very file.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "Metadata" / "outside.json"));
  size_t files = 0;
  // Adds one for each regular file and nothing for a directory, over the whole temporary root, so
  // a listing written in an unexpected place would be counted too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);  // the store, the root's listing and the store's lock file
  // The records stay in the store.
  EXPECT_EQ(items_store_load_domain(root_.path(), kListingTestDrive)->size(), 3u);
  // Asked directly for such a folder's listing the call fails, whereas the save of the whole map
  // skips the listing and succeeds.
  EXPECT_FALSE(webdav_write_folder_listing(root_.path(), kListingTestDrive, "../../outside", map).ok());
}

TEST_F(ListingCacheTest, EtagUpdateOfOneItem) {
  ItemMap map;
  ItemRecord a = listing_test_record("", std::string(kRootContainerId), "a", false);
  a.etag = "\"1\"";
  listing_test_add(map, a);
  ASSERT_TRUE(save(map).ok());
  const auto inode = testing::inode_of(store_file());
  // An id the store does not hold counts as success with nothing to do, and the unchanged inode
  // shows that no write took place.
  ASSERT_TRUE(items_store_update_one(root_.path(), kListingTestDrive, "item_ffffffffffffffff", "\"2\"").ok());
  EXPECT_EQ(testing::inode_of(store_file()), inode);
  // An absent etag clears the stored one; it does not mean "leave as is".
  ASSERT_TRUE(items_store_update_one(root_.path(), kListingTestDrive, a.item_id, std::nullopt).ok());
  EXPECT_EQ(items_store_load_domain(root_.path(), kListingTestDrive)->at(a.item_id).etag, std::nullopt);
  // No store yet: nothing to update, nothing written.
  ASSERT_TRUE(items_store_update_one(root_.path(), "drive_webdav_1700000000009", a.item_id, "\"3\"").ok());
  EXPECT_FALSE(std::filesystem::exists(items_store_path(root_.path(), "drive_webdav_1700000000009").value()));
}

TEST_F(ListingCacheTest, AnUnloadableStoreIsNeverReplacedByAChange) {
  testing::put(store_file(), "{\"a\": not a store");
  // The callback adds a record and reports a change. Had the failed load been taken for an empty
  // map, the save would have replaced the damaged file with this single record.
  IoStatus changed = items_store_modify(root_.path(), kListingTestDrive, [](ItemMap& map) -> IoResult<bool> {
    map["item_0000000000000001"] = ItemRecord{};
    return true;
  });
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, "invalid_items");
  EXPECT_EQ(testing::slurp(store_file()), "{\"a\": not a store");
  EXPECT_FALSE(items_store_update_one(root_.path(), kListingTestDrive, "a", "\"x\"").ok());
  EXPECT_EQ(testing::slurp(store_file()), "{\"a\": not a store");
  // The failed change stops before the listings as well, so they cannot get ahead of the store.
  EXPECT_FALSE(std::filesystem::exists(listings()));
}

}  // namespace
}  // namespace kelvo::webdav
