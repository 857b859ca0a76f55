// Loading a drive's item store: the document's rules, the field limits, the record cap,
// the cache, and the ids that may name its file.
#include "webdav/items/item_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/items/listing_cache.h"

namespace kelvo::webdav {
namespace {

// Writes store files as raw JSON under a temporary root, loads them back and checks the map or the
// error message that results. The fixture's put_store and load share one drive id, so a test
// varies only the text. Tests about a link, a folder or an oversized file in the store's place
// build it themselves. The cache calls take no root, so the cache outlives a single test, and the
// byte-bound test drops it before measuring.
constexpr const char* kStoreTestDrive = "drive_webdav_1700000000000";

class ItemStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path store_file() const { return items_store_path(root_.path(), kStoreTestDrive).value(); }
  void put_store(const std::string& text) { testing::put(store_file(), text); }
  IoResult<ItemMap> load() { return items_store_load_domain(root_.path(), kStoreTestDrive); }

  testing::TempFolder root_;
};

// Ids and extra go in unescaped. A non-empty extra must start with a comma, as it lands just
// before the closing brace. Without it the record has no path, size, mtime or etag, which lets a
// test check how absent fields load.
std::string store_record_json(const std::string& id, const std::string& extra = "") {
  return "{\"itemId\":\"" + id + "\",\"parentId\":\"NSFileProviderRootContainerItemIdentifier\",\"name\":\"n\",\"isDir\":false" +
         extra + "}";
}

TEST_F(ItemStoreTest, NoStoreIsEmptyForTheSyncAndNotFoundForTheResolution) {
  ASSERT_TRUE(load().ok());
  EXPECT_TRUE(load()->empty());
  auto resolved = items_store_load_for(root_.path(), kStoreTestDrive);
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message, "items_not_found");
  EXPECT_EQ(resolved.error().kind, IoErrorKind::not_found);
}

TEST_F(ItemStoreTest, DocumentsThatAreNoStoreAreInvalid) {
  // In order: an array, an empty file, text after the closing brace, a record without isDir, a
  // field given twice inside one record, and a value that is no object. One bad record fails the
  // whole load.
  for (const std::string& text : std::vector<std::string>{"[]", "", "{} x", "{\"a\":{\"itemId\":\"a\",\"parentId\":\"p\",\"name\":\"n\"}}",
                                 "{\"a\":" + store_record_json("a", ",\"size\":1,\"size\":2") + "}", "{\"a\":1}"}) {
    put_store(text);
    auto map = load();
    ASSERT_FALSE(map.ok()) << text;
    EXPECT_EQ(map.error().message, "invalid_items") << text;
  }
  // The file has to go first, because a directory cannot be created over it. A directory at the
  // store's path then counts as an invalid store, not as a missing one.
  std::filesystem::remove(store_file());
  std::filesystem::create_directories(store_file());
  ASSERT_FALSE(load().ok());
  EXPECT_EQ(load().error().message, "invalid_items");
}

TEST_F(ItemStoreTest, ALinkInPlaceOfTheStoreIsNotFollowed) {
  // The target is itself a valid empty store, so following the link would load successfully. Only
  // a refusal of the link makes the load fail.
  testing::put(root_.path() / "elsewhere.json", "{}");
  std::filesystem::create_directories(store_file().parent_path());
  std::filesystem::create_symlink(root_.path() / "elsewhere.json", store_file());
  ASSERT_FALSE(load().ok());
  EXPECT_EQ(load().error().message, "invalid_items");
}

TEST_F(ItemStoreTest, RecordsAreRepairedOnLoad) {
  // Record k has an empty itemId and takes its key instead. The record with neither key nor id is
  // dropped, and the one keyed a is filed under its own itemId, b. The blanks and line ends after
  // the last brace are allowed, unlike other trailing text.
  put_store("{\"k\":" + store_record_json("", ",\"path\":\"a/b/\",\"etag\":\"   \",\"contentVersion\":\"\"") +
            ",\"\":" + store_record_json("") + ",\"a\":" + store_record_json("b", ",\"path\":\"/\",\"etag\":\" x \"") +
            ",\"c\":" + store_record_json("c") + "} \n\t\r\n");
  auto map = load();
  ASSERT_TRUE(map.ok()) << map.error().message;
  // Four records go in and three come out: k, b and c.
  ASSERT_EQ(map->size(), 3u);
  const ItemRecord& k = map->at("k");
  EXPECT_EQ(k.item_id, "k");
  EXPECT_EQ(k.path, "/a/b");
  EXPECT_EQ(k.etag, std::nullopt);
  EXPECT_EQ(k.content_version, std::nullopt);
  const ItemRecord& b = map->at("b");
  // A path of "/" becomes the empty string, which stands for the root and differs from the absent
  // path of c.
  EXPECT_EQ(b.path, "");
  // An etag of blanks alone is dropped, but one with other characters keeps its surrounding
  // spaces.
  EXPECT_EQ(b.etag, " x ");
  const ItemRecord& c = map->at("c");
  EXPECT_EQ(c.path, std::nullopt);
  EXPECT_EQ(c.size, std::nullopt);
  EXPECT_EQ(c.mtime, std::nullopt);
}

TEST_F(ItemStoreTest, AKeyMetTwiceKeepsItsLaterRecord) {
  put_store("{\"a\":" + store_record_json("a", ",\"size\":1") + ",\"a\":" + store_record_json("a", ",\"size\":2") + "}");
  auto map = load();
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->at("a").size, 2);
}

TEST_F(ItemStoreTest, LongTextsAreCutOnCharacterBoundaries) {
  // The first character takes two bytes, so the text is two bytes over the limit.
  const std::string long_etag = "\xC3\xA9" + std::string(kItemTagMaxBytes, 'e');
  put_store("{\"a\":" + store_record_json("a", ",\"etag\":\"" + long_etag + "\"") + "}");
  auto map = load();
  ASSERT_TRUE(map.ok());
  const std::string& etag = *map->at("a").etag;
  EXPECT_LE(etag.size(), kItemTagMaxBytes);
  EXPECT_EQ(etag.substr(0, 2), "\xC3\xA9");
}

TEST_F(ItemStoreTest, AStoreOverTheRecordCapKeepsTheSmallestIds) {
  std::string text = "{";
  const size_t count = kItemStoreMaxRecords + 1;
  for (size_t i = 0; i < count; ++i) {
    char id[32];
    // The multiplication scatters the ids, so keeping the first records read would not pass. With
    // a count of 10 the numbers would run 1, 2, 3 and so on to 9, then 0. Each number occurs once
    // as long as the count shares no factor with 7919. Zero-padded hex of fixed width makes text
    // order equal to numeric order.
    std::snprintf(id, sizeof id, "item_%016zx", (count - 1 - i) * 7919 % count);
    if (i > 0) text += ",";
    text += "\"";
    text += id;
    text += "\":";
    text += store_record_json(id);
  }
  text += "}";
  put_store(text);
  auto map = load();
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), kItemStoreMaxRecords);
  char largest[32];
  // Numbers run from 0 to count - 1 and one record is too many, so count - 1 must go and count - 2
  // becomes the largest id kept.
  std::snprintf(largest, sizeof largest, "item_%016zx", count - 1);
  char kept[32];
  std::snprintf(kept, sizeof kept, "item_%016zx", count - 2);
  EXPECT_FALSE(map->contains(largest));
  EXPECT_TRUE(map->contains(kept));
  EXPECT_TRUE(map->contains("item_0000000000000000"));
  EXPECT_EQ(std::filesystem::file_size(store_file()), text.size());  // the file is not changed
}

TEST_F(ItemStoreTest, AStoreOverTheHardLimitIsRefusedUnread) {
  std::filesystem::create_directories(store_file().parent_path());
  int fd = ::open(store_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kItemStoreHardLimitBytes + 1)), 0);  // sparse: no bytes written
  ::close(fd);
  ASSERT_FALSE(load().ok());
  // A file of zero bytes would otherwise be invalid_items. This message shows that the size is
  // judged before the content.
  EXPECT_EQ(load().error().message, "file_too_large");
}

TEST_F(ItemStoreTest, AnUnchangedFileIsServedFromTheCacheAndAReplacedOneIsReadAgain) {
  put_store("{\"a\":" + store_record_json("a", ",\"size\":1") + "}");
  // This load also fills the cache, which the later loads are checked against.
  ASSERT_EQ(load()->at("a").size, 1);
  // Same length and an equal time, but a new file (as every save makes): read again.
  const auto before = std::filesystem::last_write_time(store_file());
  const std::filesystem::path replacement = store_file().string() + ".new";
  testing::put(replacement, "{\"a\":" + store_record_json("a", ",\"size\":2") + "}");
  // With length and modification time both equal, neither can reveal the change. The rename
  // carries the time along and puts a different inode at the path.
  std::filesystem::last_write_time(replacement, before);
  std::filesystem::rename(replacement, store_file());
  EXPECT_EQ(load()->at("a").size, 2);
  // A caller's changes never reach the cache.
  ItemMap mine = load().value();
  mine.at("a").size = 99;
  EXPECT_EQ(load()->at("a").size, 2);
}

// A store of `records` records, each with a long name.
std::string long_store(size_t records) {
  // The path of each record carries these 1000 bytes, so 8000 records come to more than 8 MB of
  // text.
  const std::string name(1000, 'n');
  std::string text = "{";
  for (size_t i = 0; i < records; ++i) {
    const std::string id = "i" + std::to_string(i);
    if (i > 0) text += ",";
    text += "\"" + id + "\":" + store_record_json(id, ",\"path\":\"/" + name + std::to_string(i) + "\"");
  }
  return text + "}";
}

TEST_F(ItemStoreTest, TheCachedStoresStayWithinTheirByteBound) {
  // Earlier tests in the same process may have left stores in the cache, which would spoil the
  // byte counts below.
  items_store_cache_drop();
  ASSERT_EQ(items_store_cache_bytes(), 0u);
  // Four drives' stores of about a third of the bound each: the least recently used go.
  const std::vector<std::string> drives = {"drive_webdav_1700000000001", "drive_webdav_1700000000002",
                                           "drive_webdav_1700000000003", "drive_webdav_1700000000004"};
  const std::string text = long_store(8000);
  size_t one = 0;
  for (const auto& drive : drives) {
    testing::put(items_store_path(root_.path(), drive).value(), text);
    auto map = items_store_load_domain(root_.path(), drive);
    ASSERT_TRUE(map.ok());
    ASSERT_EQ(map->size(), 8000u);
    EXPECT_LE(items_store_cache_bytes(), kItemStoreCacheMaxBytes);
    // Taken after the first load, while that store is the only one cached, so it is the charge for
    // a single store.
    if (one == 0) one = items_store_cache_bytes();
  }
  ASSERT_GT(one, kItemStoreCacheMaxBytes / 8) << "each store is a fair share of the bound";
  EXPECT_LT(items_store_cache_bytes(), drives.size() * one) << "not every store is kept";
  EXPECT_TRUE(detail::items_store_cache_holds(items_store_path(root_.path(), drives[3]).value(),
                                              items_store_load_domain(root_.path(), drives[3]).value()));
  // The map comes from drives[1], whose file has the same text. Loading drives[0] for the
  // comparison would put it back into the cache and defeat the check.
  EXPECT_FALSE(detail::items_store_cache_holds(items_store_path(root_.path(), drives[0]).value(),
                                               items_store_load_domain(root_.path(), drives[1]).value()));

  // A store larger than the whole bound is read each time, never kept.
  items_store_cache_drop();
  EXPECT_EQ(items_store_cache_bytes(), 0u);
  // Scales the record count from the measured charge. If one store took a third of the bound, this
  // gives 24000 records to fill it and 1000 more to exceed it. The earlier assertion on the charge
  // rules out a division by zero.
  put_store(long_store(8000 * kItemStoreCacheMaxBytes / one + 1000));
  auto large = load();
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(items_store_cache_bytes(), 0u);
  EXPECT_FALSE(detail::items_store_cache_holds(store_file(), *large));
  EXPECT_EQ(load()->size(), large->size());
}

TEST_F(ItemStoreTest, HostileDriveIdsNameNoFile) {
  // Beyond the plain path climbs, these include a good prefix without digits, a letter after the
  // digits, another drive kind, and a trailing newline that a loose end-of-text match would let
  // through.
  for (const char* id : {"", "..", "../x", "drive_webdav_1/../../x", "drive_webdav_", "drive_webdav_12a",
                         "drive_ftp_1", "Metadata", "drive_webdav_1\n"}) {
    auto path = items_store_path(root_.path(), id);
    ASSERT_FALSE(path.ok()) << id;
    EXPECT_EQ(path.error().message, "invalid_drive_id");
    EXPECT_FALSE(items_store_load_domain(root_.path(), id).ok()) << id;
    EXPECT_FALSE(webdav_write_listing(root_.path(), id, ItemMap{}).ok()) << id;
  }
  // The refused writes leave no directory behind either, so the id is checked before anything is
  // created.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "Metadata"));
}

}  // namespace
}  // namespace kelvo::webdav
