// Finding a queue entry's item in the item store, else in the cached listings.
#include <string>

#include <gtest/gtest.h>

#include "cloud_files/item_lookup.h"
#include "cloud_files/queue_test_support.h"

namespace kelvo::cloud_files {
namespace {

using testing::QueueRoots;

// Writes item store and listing files for one drive and compares what queue_listing_lookup makes
// of them. The store is a JSON object keyed by item id; an item's own path is used if it has one,
// else the path is put together from the names up the parent chain. The listings are JSON arrays,
// searched when the store does not have the item. Paths come back without their leading slash.
constexpr const char* kLookupDrive = "drive_webdav_1";
constexpr const char* kLookupRoot = "NSFileProviderRootContainerItemIdentifier";

// `path_json` goes in as raw JSON, so callers bring the quotes themselves; left empty, the item
// has no path member at all.
std::string listed_item(std::string id, std::string parent, std::string name, bool dir, std::string path_json = "") {
  std::string text = "{\"itemId\":\"" + id + "\",\"parentId\":\"" + parent + "\",\"name\":\"" + name +
                     "\",\"isDir\":" + (dir ? "true" : "false");
  if (!path_json.empty()) text += ",\"path\":" + path_json;
  return text + "}";
}

class ItemLookupTest : public ::testing::Test {
 protected:
  // Replaces the whole store file; empty members give a store that exists but knows no item, which
  // sends a lookup on to the listings.
  void store(const std::string& members) {
    testing::put(roots_.root() / "Metadata" / "Items" / (std::string(kLookupDrive) + ".json"), "{" + members + "}");
  }
  void listing(const std::string& name, const std::string& bytes) {
    testing::put(roots_.root() / "Metadata" / "Listings" / kLookupDrive / name, bytes);
  }
  // Folds path and error into one string, so a test line can expect either.
  std::string lookup(const std::string& item_id) {
    auto found = queue_listing_lookup(roots_.root(), testing::queue_entry("download", kLookupDrive, item_id));
    return found.ok() ? found->path : "error:" + found.error().message;
  }
  QueueRoots roots_;
};

TEST_F(ItemLookupTest, FromTheItemStore) {
  EXPECT_EQ(lookup("item_x"), "error:items_not_found");
  store("\"p\":" + listed_item("p", kLookupRoot, "a.psd", false, "\"/Projects/a.psd\"") +
        ",\"s\":" + listed_item("s", kLookupRoot, "s.psd", false, "\"/\"") +
        ",\"a\":" + listed_item("a", kLookupRoot, "a", true) + ",\"b\":" + listed_item("b", "a", "b", true) +
        ",\"c\":" + listed_item("c", "b", "c", false) + ",\"o\":" + listed_item("o", "missing", "orphan.psd", false) +
        ",\"x\":" + listed_item("x", "y", "x.psd", false) + ",\"y\":" + listed_item("y", "z", "y", true) +
        ",\"z\":" + listed_item("z", "y", "z", true));
  EXPECT_EQ(lookup("p"), "Projects/a.psd");
  // The path "/" is empty once its slash is gone, and the item's name is not used in its place.
  EXPECT_EQ(lookup("s"), "error:empty_path");
  // Climbs from c to b to a and stops at the root container, giving "a/b/c".
  EXPECT_EQ(lookup("c"), "a/b/c");
  // A parent that is not in the store ends the climb, and the names gathered so far are the path.
  EXPECT_EQ(lookup("o"), "orphan.psd");
  EXPECT_EQ(lookup("a"), "error:is_directory");
  EXPECT_EQ(lookup("x"), "error:empty_path");  // y and z are each other's parents
  EXPECT_EQ(lookup("nowhere"), "error:item_not_in_items");
}

TEST_F(ItemLookupTest, AParentChainOverSixtyFourLevelsEnds) {
  std::string members = "\"f\":" + listed_item("f", "d0", "f.psd", false);
  for (int i = 0; i < 70; ++i) {
    // The folders d0 to d69 form a chain of 70 that does reach the root, so it is its length that
    // makes the lookup fail. No shortened path is returned.
    const std::string parent = i == 69 ? kLookupRoot : "d" + std::to_string(i + 1);
    members += ",\"d" + std::to_string(i) + "\":" + listed_item("d" + std::to_string(i), parent, "d", true);
  }
  store(members);
  EXPECT_EQ(lookup("f"), "error:empty_path");
}

TEST_F(ItemLookupTest, FromTheListings) {
  store("");
  listing("a.json", "[" + listed_item("f", kLookupRoot, "f.psd", false) + "]");  // no path: not resolved here
  // The upper case ending keeps this file out of the search, else "upper.psd" could be the answer.
  listing("b.JSON", "[" + listed_item("f", kLookupRoot, "f.psd", false, "\"/upper.psd\"") + "]");
  listing("c.json", "[" + listed_item("f", kLookupRoot, "f.psd", false, "\"/Found/f.psd\"") + "]\n");
  listing("d.json", "[" + listed_item("dir", kLookupRoot, "dir", true, "\"/dir\"") + "]");
  EXPECT_EQ(lookup("f"), "Found/f.psd");
  // A folder in a listing is passed over, so the item counts as not found, where the store would
  // answer is_directory.
  EXPECT_EQ(lookup("dir"), "error:item_not_in_items");
}

TEST_F(ItemLookupTest, AListingFileOverSixteenMebibytesIsSkipped) {
  store("");
  std::string body = "[" + listed_item("f", kLookupRoot, "f.psd", false, "\"/f.psd\"") + "]";
  std::string too_big = body;
  // Padding with spaces keeps the JSON valid, so the one byte over the limit is the reason for the
  // skip.
  too_big.resize(kListingFileMaxBytes + 1, ' ');
  listing("big.json", too_big);
  EXPECT_EQ(lookup("f"), "error:item_not_in_items");
  // Exactly at the limit the file is still read.
  body.resize(kListingFileMaxBytes, ' ');
  listing("big.json", body);
  EXPECT_EQ(lookup("f"), "f.psd");
}

}  // namespace
}  // namespace kelvo::cloud_files
