// The local map of remote paths to file ids: one id per key for good, a map that
// cannot be read or is too large moved aside with its entries kept there (never
// rewritten with one entry in their place), and ids that could not go into a remote
// path dropped.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/random_uuid.h"
#include "core/data_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/delta/delta_file_ids.h"

namespace kelvo::webdav {
namespace {

namespace fs = std::filesystem;

class DeltaFileIdsTest : public ::testing::Test {
 protected:
  void SetUp() override { state_.root = data_.path(); }
  fs::path map_path() const { return data_.path() / kDeltaFileIdsRel; }
  // Lists what was moved aside next to the map. The dot ending the prefix excludes the map itself.
  // The folder must exist, or the iterator throws.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(map_path().parent_path()))
      if (e.path().filename().string().starts_with("delta_file_ids.json.")) out.push_back(e.path());
    return out;
  }
  // The result wraps an optional, so both layers are checked before the double dereference. A
  // failure is recorded and gives an empty string, which lets the test go on.
  std::string id_for(std::string_view key) {
    auto id = delta_file_id_for(state_, key);
    EXPECT_TRUE(id.ok() && *id);
    return id.ok() && *id ? **id : "";
  }

  kelvo::testing::TempFolder data_;
  AppState state_;
};

TEST_F(DeltaFileIdsTest, AKeyKeepsItsIdAndPathsAreKeyedWithoutOuterSlashes) {
  EXPECT_EQ(delta_file_id_key("D", "/A/b.psd"), "D_A/b.psd");
  EXPECT_EQ(delta_file_id_key("D", "A/b.psd/"), "D_A/b.psd");
  // Both spellings become the key "D_A/b.psd" and share an id, while drive "E" gets its own. Three
  // lookups therefore leave two entries.
  const std::string a = id_for(delta_file_id_key("D", "/A/b.psd"));
  EXPECT_TRUE(is_uuid_v4(a));
  EXPECT_EQ(id_for(delta_file_id_key("D", "A/b.psd/")), a);
  EXPECT_NE(id_for(delta_file_id_key("E", "A/b.psd")), a);
  auto ids = load_delta_file_ids(state_);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);
}

TEST_F(DeltaFileIdsTest, AMapThatCannotBeReadIsMovedAsideWithItsEntries) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
    const char* reason;
  };
  // One valid entry. Dropping its last two characters, the closing quote and brace, leaves a
  // string that never ends.
  const std::string kept = R"({"D_keep.bin": ")" + random_uuid_v4() + R"("})";
  const Case cases[] = {
      {"not JSON", [&](const fs::path& p) { kelvo::testing::put(p, kept.substr(0, kept.size() - 2)); }, "corrupt"},
      {"a key given twice",
       [&](const fs::path& p) { kelvo::testing::put(p, R"({"a": "x", "a": "y"})"); }, "corrupt"},
      {"a folder in its place", [](const fs::path& p) { fs::create_directories(p); }, "corrupt"},
      {"over 32 MiB",
       [&](const fs::path& p) {
         kelvo::testing::put(p, kept);
         // Growing the file by resizing fills it with zero bytes, which is not JSON either. The
         // expected reason is still "oversized", so size has to be judged before content.
         fs::resize_file(p, kDeltaFileIdsMaxBytes + 1);
       },
       "oversized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case moved aside, so the count of one below belongs to this case
    // alone.
    fs::remove_all(map_path().parent_path());
    fs::create_directories(map_path().parent_path());
    c.lay_out(map_path());
    // This lookup is what meets the bad map, moves it aside and starts a new one.
    const std::string id = id_for("D_new.bin");
    EXPECT_TRUE(is_uuid_v4(id));
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(aside[0].filename().string().find(std::string(".") + c.reason + "."), std::string::npos);
    auto ids = load_delta_file_ids(state_);
    ASSERT_TRUE(ids.ok());
    // The new map holds just the new key; "D_keep.bin" is not carried over from the file moved
    // aside.
    EXPECT_EQ(ids->size(), 1u);
    EXPECT_EQ(ids->at("D_new.bin"), id);
  }
}

TEST_F(DeltaFileIdsTest, AMapOfExactly32MiBIsReadAndIdsThatAreNoUuidAreDropped) {
  const std::string good = random_uuid_v4();
  std::string text = "{\"D_good\": \"" + good + "\", \"D_bad\": \"../../etc\", \"D_long\": \"" +
                     std::string(257, 'a') + "\"}";
  // Trailing spaces are valid JSON whitespace, so the text reaches the limit exactly and still
  // parses.
  text.resize(kDeltaFileIdsMaxBytes, ' ');
  fs::create_directories(map_path().parent_path());
  kelvo::testing::put(map_path(), text);
  auto ids = load_delta_file_ids(state_);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::map<std::string, std::string>{{"D_good", good}}));
  // Dropping single entries is not a reason to move the whole map aside.
  EXPECT_TRUE(set_aside().empty());
  // A dropped key is treated as new and gets a fresh id, and storing it must not disturb the good
  // entry checked next.
  EXPECT_TRUE(is_uuid_v4(id_for("D_bad")));
  EXPECT_EQ(id_for("D_good"), good);
}

TEST_F(DeltaFileIdsTest, OfMoreThanTheCapTheSmallestKeysStay) {
  std::map<std::string, std::string> ids;
  const std::string id = random_uuid_v4();
  // The `<=` makes one key too many: D_000000 to D_100000 is 100001 keys. Padding to six digits
  // makes text order match number order, so D_100000 is the largest and the one to go.
  for (size_t i = 0; i <= kDeltaFileIdsMaxEntries; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "D_%06zu", i);
    ids.emplace(key, id);
  }
  apply_delta_file_id_limits(ids);
  EXPECT_EQ(ids.size(), kDeltaFileIdsMaxEntries);
  EXPECT_FALSE(ids.contains("D_100000"));
  EXPECT_TRUE(ids.contains("D_099999"));
}

}  // namespace
}  // namespace kelvo::webdav
