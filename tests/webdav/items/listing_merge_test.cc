// Merging folder listings into an item map, and the apply step on a drive's files.
#include "webdav/items/listing_merge.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"
#include "webdav/items/listing_cache.h"

namespace kelvo::webdav {
namespace {

// Feeds PROPFIND entries for one folder into an item map and checks which records are added,
// updated, kept or removed. The first tests work on maps in memory, through the merge that builds
// its own index or the one that takes the caller's. The fixture tests carry the same merge to a
// drive's files and check the completion callback, refused ids and concurrent writers. A non-empty
// listing in full scope counts as the folder's complete set of children, so what it leaves out is
// removed with its subtree.
const std::string kMergeRoot(kRootContainerId);
constexpr const char* kMergeTestDrive = "drive_webdav_1700000000002";

// The fixed default size and time make a file listed again under the same name look unchanged,
// unless the test passes another value.
PropfindEntry merge_file(std::string name, std::optional<int64_t> size = 1, std::optional<double> modified = 1.0) {
  return PropfindEntry{std::move(name), false, size, modified, std::nullopt};
}
PropfindEntry merge_folder(std::string name) { return PropfindEntry{std::move(name), true, std::nullopt, 1.0, std::nullopt}; }

// A map holding /a, the folder /b with b/c and b/c/d, and the folder /other with other/e.
ItemMap merge_tree() {
  ItemMap map;
  // Each folder is listed after its parent, and the container id passed must be the one its own
  // record got. The result is six records: a, b, other, c, d and e.
  webdav_merge_listing_indexed(map, "", kMergeRoot, {merge_file("a"), merge_folder("b"), merge_folder("other")}, 5);
  webdav_merge_listing_indexed(map, "/b", webdav_item_id("", "b"), {merge_folder("c")}, 5);
  webdav_merge_listing_indexed(map, "/b/c", webdav_item_id("/b", "c"), {merge_file("d")}, 5);
  webdav_merge_listing_indexed(map, "/other", webdav_item_id("", "other"), {merge_file("e")}, 5);
  return map;
}

TEST(ListingMergeTest, ListedChildrenGetTheirRecords) {
  ItemMap map;
  webdav_merge_listing_indexed(map, "/Docs", "item_0000000000000001",
                               {PropfindEntry{"abc", false, 3, std::nullopt, "\"e1\""}}, 42.0);
  ASSERT_EQ(map.size(), 1u);
  // The id is written out because computing it with webdav_item_id would let a change of the hash
  // pass unnoticed.
  const ItemRecord& r = map.at("item_3c15d0499baeeee9");
  EXPECT_EQ(r.parent_id, "item_0000000000000001");
  EXPECT_EQ(r.path, "/Docs/abc");
  EXPECT_EQ(r.size, 3);
  EXPECT_EQ(r.mtime, 42.0);  // the default time where the server gave none
  // The version is built from the absent server time, not from the default 42.0 stored as mtime.
  // The default differs from one listing to the next, so using it would make an unchanged file
  // look changed.
  EXPECT_EQ(r.content_version, webdav_content_version("/Docs/abc", false, 3, std::nullopt));
  EXPECT_EQ(r.etag, "\"e1\"");
  // Listed again later without a time: the same content version.
  webdav_merge_listing_indexed(map, "/Docs", "item_0000000000000001", {PropfindEntry{"abc", false, 3, std::nullopt, {}}}, 99.0);
  EXPECT_EQ(map.at("item_3c15d0499baeeee9").content_version, r.content_version);
}

// A listing that asks no ETag keeps the one the store knew for an item it shows
// unchanged, so the placeholder drive does not take its content for changed.
TEST(ListingMergeTest, AListingWithoutETagsKeepsTheKnownETagOfAnUnchangedFile) {
  struct Case {
    const char* name;
    PropfindEntry listed;
    std::optional<std::string> want;
  };
  // The old ETag survives only when size and time both match and the server gave a time. Without a
  // time there is no evidence that the content is the same, so the ETag is dropped even at equal
  // size. An ETag in the new listing replaces the old one.
  const std::vector<Case> cases = {
      {"the same size and time", PropfindEntry{"abc", false, 3, 50.0, std::nullopt}, "\"e1\""},
      {"another size", PropfindEntry{"abc", false, 4, 50.0, std::nullopt}, std::nullopt},
      {"another time", PropfindEntry{"abc", false, 3, 51.0, std::nullopt}, std::nullopt},
      {"no time", PropfindEntry{"abc", false, 3, std::nullopt, std::nullopt}, std::nullopt},
      {"a new ETag", PropfindEntry{"abc", false, 3, 50.0, "\"e2\""}, "\"e2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map for each case keeps the ETag left by one case from reaching the next.
    ItemMap map;
    webdav_merge_listing_indexed(map, "/Docs", "item_0000000000000001",
                                 {PropfindEntry{"abc", false, 3, 50.0, "\"e1\""}}, 42.0);
    webdav_merge_listing_indexed(map, "/Docs", "item_0000000000000001", {c.listed}, 99.0);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second.etag, c.want);
  }
}

TEST(ListingMergeTest, AVanishedFolderTakesItsSubtreeAndOthersStay) {
  ItemMap map = merge_tree();
  ASSERT_EQ(map.size(), 6u);
  webdav_merge_listing_indexed(map, "", kMergeRoot, {merge_file("a"), merge_folder("other")}, 5);
  // Leaving b out removes b, c and d, although the folders of c and d were not listed here, so six
  // records become three.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.contains(webdav_item_id("", "b")));
  EXPECT_FALSE(map.contains(webdav_item_id("/b", "c")));
  EXPECT_FALSE(map.contains(webdav_item_id("/b/c", "d")));
  EXPECT_TRUE(map.contains(webdav_item_id("/other", "e")));
}

TEST(ListingMergeTest, AnEmptyListingChangesNothing) {
  ItemMap map = merge_tree();
  const ItemMap before = map;
  // An empty listing is not taken as proof that every child is gone; otherwise this call would
  // clear the whole tree.
  webdav_merge_listing_indexed(map, "", kMergeRoot, {}, 5);
  EXPECT_EQ(map, before);
}

TEST(ListingMergeTest, AFolderRetypedAsAFileKeepsItsIdAndLosesItsSubtree) {
  ItemMap map = merge_tree();
  // The id depends on path and name and not on the type, so b keeps it as a file. Its former
  // children c and d can no longer hang below it, which leaves four of the six.
  webdav_merge_listing_indexed(map, "", kMergeRoot, {merge_file("a"), merge_file("b"), merge_folder("other")}, 5);
  const std::string b = webdav_item_id("", "b");
  ASSERT_TRUE(map.contains(b));
  EXPECT_FALSE(map.at(b).is_dir);
  EXPECT_FALSE(map.contains(webdav_item_id("/b", "c")));
  EXPECT_FALSE(map.contains(webdav_item_id("/b/c", "d")));
  EXPECT_EQ(map.size(), 4u);
}

TEST(ListingMergeTest, ARetypedChildUnderAnOlderIdIsReplacedWhole) {
  ItemMap map = merge_tree();
  // /b was first recorded under another id: the index keeps that id while /b is a folder.
  const std::string hashed = webdav_item_id("", "b");
  // Copied, not referenced, because the erase on the next line destroys the record in the map.
  ItemRecord old = map.at(hashed);
  map.erase(hashed);
  old.item_id = "item_00000000000000bb";
  map[old.item_id] = old;
  for (auto& [id, r] : map) {
    // Only c names b as its parent. d hangs from c and needs no change. Keys stay untouched, so
    // writing to the records during the loop is fine.
    if (r.parent_id == hashed) r.parent_id = old.item_id;
  }
  webdav_merge_listing_indexed(map, "", kMergeRoot, {merge_file("a"), merge_folder("b"), merge_folder("other")}, 5);
  EXPECT_TRUE(map.contains("item_00000000000000bb"));
  EXPECT_FALSE(map.contains(hashed));
  // Listed as a file, it gets the hashed id; the old folder and its subtree go.
  webdav_merge_listing_indexed(map, "", kMergeRoot, {merge_file("a"), merge_file("b"), merge_folder("other")}, 5);
  EXPECT_TRUE(map.contains(hashed));
  EXPECT_FALSE(map.contains("item_00000000000000bb"));
  EXPECT_FALSE(map.contains(webdav_item_id("/b", "c")));
  // What remains is a, the new file b, other and e.
  EXPECT_EQ(map.size(), 4u);
}

TEST(ListingMergeTest, NamesAreDeduplicatedByTheirComposedForm) {
  // Both spell the same word: one has é as a single code point, the other a plain e followed by a
  // combining accent. Their bytes differ, so a bytewise comparison would keep two items.
  const std::string composed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  auto kept = propfind_entries_dedupe({merge_file(decomposed, 1), merge_file(composed, 2)});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, composed);
  // The size 2 shows that the surviving entry is the second one listed, not the first under a
  // corrected name.
  EXPECT_EQ(kept[0].second.size, 2);
  ItemMap map;
  webdav_merge_listing_indexed(map, "", kMergeRoot, {merge_file(decomposed)}, 5);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.name, composed);
  // The name is composed, but the path keeps the bytes the server sent, which a server comparing
  // names bytewise needs to find the file.
  EXPECT_EQ(map.begin()->second.path, "/" + decomposed);
  // A file and a folder of one name: the first listed.
  auto mixed = propfind_entries_dedupe({merge_folder("x"), merge_file("x")});
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_TRUE(mixed[0].second.is_dir);
}

// The merge with an index built for it finds the folder's children and their subtrees
// without walking the map; the merge with a caller's index walks it. Both must leave
// the same map, damaged parent links included.
TEST(ListingMergeTest, BothMergesLeaveTheSameMap) {
  struct Damage {
    const char* what;
    std::function<void(ItemMap&)> apply;
  };
  const std::vector<Damage> damages = {
      {"none", [](ItemMap&) {}},
      {"a cycle below a vanished folder",
       [](ItemMap& m) { m.at(webdav_item_id("/b", "c")).parent_id = webdav_item_id("/b/c", "d"); }},
      {"the listed folder hangs below its own child",
       [](ItemMap& m) {
         // Replaces the record of /other with one that keeps that path but names b as its parent.
         // Path and parent link now disagree, and e still hangs from it, so removing by links and
         // removing by paths could give different results.
         ItemRecord& b = m.at(webdav_item_id("", "b"));
         ItemRecord self = b;
         self.item_id = webdav_item_id("", "other");
         self.parent_id = webdav_item_id("", "b");
         self.path = "/other";
         self.name = "other";
         m[self.item_id] = self;
       }},
      {"a record with a stale path under a vanished file",
       [](ItemMap& m) {
         ItemRecord orphan;
         // The id does not follow from path and name, and the parent is a file, so this record can
         // be reached only through its link or its path.
         orphan.item_id = "item_00000000000000cc";
         orphan.parent_id = webdav_item_id("", "a");
         orphan.path = "/a/x";
         orphan.name = "x";
         m[orphan.item_id] = orphan;
       }},
  };
  const std::vector<std::vector<PropfindEntry>> listings = {
      {merge_file("other"), merge_file("new")},                  // b and a vanish; other is retyped
      {merge_folder("a"), merge_folder("b"), merge_file("n2")},  // a is retyped, other vanishes
      {merge_file("a", 9), merge_folder("b"), merge_folder("other")},
  };
  for (const Damage& d : damages) {
    for (size_t l = 0; l < listings.size(); ++l) {
      SCOPED_TRACE(std::string(d.what) + ", listing " + std::to_string(l));
      ItemMap walked = merge_tree();
      d.apply(walked);
      // Copied after the damage and before either merge, so both start from the same map. The
      // index is built from the damaged map too, since it has to describe the map it is passed
      // with.
      ItemMap surveyed = walked;
      ItemPathIndex index = ItemPathIndex::build(walked);
      webdav_merge_listing(walked, index, "", kMergeRoot, listings[l], 5);
      webdav_merge_listing_indexed(surveyed, "", kMergeRoot, listings[l], 5);
      EXPECT_EQ(surveyed, walked);
      // The caller's index still answers for the map it was kept with.
      for (const auto& [id, r] : walked) {
        if (r.path) {
          // The merge must update the index along with the map. An entry left for a removed
          // record, or one missing for a new record, would mislead the caller's next merge.
          EXPECT_EQ(index.lookup(*r.path, r.is_dir), id);
        }
      }
    }
  }
}

TEST(ListingMergeTest, CyclicParentLinksEndTheRemoval) {
  ItemMap map = merge_tree();
  // A store damaged elsewhere: d claims to be the parent of b's child c.
  map.at(webdav_item_id("/b", "c")).parent_id = webdav_item_id("/b/c", "d");
  map.at(webdav_item_id("/b/c", "d")).parent_id = webdav_item_id("/b", "c");
  // Removing b starts a walk down the parent links. c and d now name each other, so a walk that
  // did not remember what it had visited could go round forever. That the call returns at all is
  // the main check.
  webdav_merge_listing_indexed(map, "", kMergeRoot, {merge_file("a"), merge_folder("other")}, 5);
  EXPECT_TRUE(map.contains(webdav_item_id("", "a")));
}

class ListingApplyTest : public ::testing::Test {
 protected:
  // Without arguments the target is the drive's root. Another folder needs its path and its id
  // together, as neither is derived from the other here.
  ListingApplyTarget target(std::string parent_path = "", std::string container = kMergeRoot) {
    ListingApplyTarget t;
    t.data_root = root_.path();
    t.drive_id = kMergeTestDrive;
    t.parent_path = std::move(parent_path);
    t.container_id = std::move(container);
    t.default_time = 7;
    // The counter belongs to the fixture and adds up over all targets of a test. The callback
    // holds a pointer to the fixture, so the target must not outlive it.
    t.on_applied = [this] { ++applied_; };
    return t;
  }
  ItemMap stored() { return items_store_load_domain(root_.path(), kMergeTestDrive).value(); }
  std::filesystem::path store_file() const { return items_store_path(root_.path(), kMergeTestDrive).value(); }

  testing::TempFolder root_;
  int applied_ = 0;
};

TEST_F(ListingApplyTest, AnEarlyApplyAddsAndUpdatesOnly) {
  ListingApplyTarget full = target();
  ASSERT_TRUE(webdav_apply_listing(full, {merge_file("a"), merge_folder("b"), merge_file("gone")}, MergeScope::full).ok());
  // /b gets its own listing only after the root's, so its record already exists when c is added
  // below it. The four stored records are a, b, gone and c.
  ListingApplyTarget inner = target("/b", webdav_item_id("", "b"));
  ASSERT_TRUE(webdav_apply_listing(inner, {merge_file("c")}, MergeScope::full).ok());
  ASSERT_EQ(stored().size(), 4u);

  // The first entries of a new listing: a changed, n new, b now a file; gone not (yet) listed.
  ListingApplyTarget early = target();
  // In this scope a missing name may only mean that it has not arrived yet, so gone stays. Turning
  // b into a file would remove c, so that change also waits, while the new size of a and the new
  // file n are applied at once.
  ASSERT_TRUE(webdav_apply_listing(early, {merge_file("a", 9), merge_file("n"), merge_file("b")},
                                   MergeScope::additions_and_updates).ok());
  ItemMap after_early = stored();
  EXPECT_EQ(after_early.at(webdav_item_id("", "a")).size, 9);
  EXPECT_TRUE(after_early.contains(webdav_item_id("", "n")));
  EXPECT_TRUE(after_early.contains(webdav_item_id("", "gone")));
  EXPECT_TRUE(after_early.at(webdav_item_id("", "b")).is_dir);
  EXPECT_TRUE(after_early.contains(webdav_item_id("/b", "c")));
  const std::string root_listing = testing::slurp(root_.path() / "Metadata" / "Listings" / kMergeTestDrive / (kMergeRoot + ".json"));
  // An early apply refreshes the listing file as well as the store, so n can already be seen
  // there.
  EXPECT_NE(root_listing.find("\"name\": \"n\""), std::string::npos);

  // The whole listing completes it: removals and the retype happen now.
  ListingApplyTarget complete = target();
  ASSERT_TRUE(webdav_apply_listing(complete, {merge_file("a", 9), merge_file("n"), merge_file("b")}, MergeScope::full).ok());
  ItemMap after_full = stored();
  // The same entries in full scope leave a, n and b. gone is no longer listed, and c goes when b
  // becomes a file.
  EXPECT_EQ(after_full.size(), 3u);
  EXPECT_FALSE(after_full.at(webdav_item_id("", "b")).is_dir);
  // b has no children any more, so the listing file named by its id is deleted too.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "Metadata" / "Listings" / kMergeTestDrive /
                                       (webdav_item_id("", "b") + ".json")));
}

TEST_F(ListingApplyTest, TheCompletionRunsOnceAndAnUnloadableStoreStays) {
  ListingApplyTarget t = target();
  ASSERT_TRUE(webdav_apply_listing(t, {merge_file("a")}, MergeScope::full).ok());
  // The same target is passed a second time on purpose: the callback belongs to the target, and
  // the repeated apply succeeds without running it again.
  ASSERT_TRUE(webdav_apply_listing(t, {merge_file("a")}, MergeScope::full).ok());
  EXPECT_EQ(applied_, 1);

  testing::put(store_file(), "[]");
  ListingApplyTarget broken = target();
  IoStatus applied = webdav_apply_listing(broken, {merge_file("z")}, MergeScope::full);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message, "invalid_items");
  EXPECT_EQ(testing::slurp(store_file()), "[]");
  // A new target brings its own callback, which runs although the apply failed. Completion means
  // that the apply has ended, so the returned status must be read to learn whether it worked.
  EXPECT_EQ(applied_, 2);
}

TEST_F(ListingApplyTest, HostileContainerIdsAreRefused) {
  // A climb, a well-formed id followed by a climb, and an empty id. Each comes with a harmless
  // path, so the refusal is due to the container id.
  for (const char* container : {"../../x", "item_0000000000000000/../y", ""}) {
    ListingApplyTarget t = target("/x", container);
    IoStatus applied = webdav_apply_listing(t, {merge_file("a")}, MergeScope::full);
    ASSERT_FALSE(applied.ok()) << container;
    EXPECT_EQ(applied.error().message, "invalid_input");
  }
  ListingApplyTarget bad_drive = target();
  bad_drive.drive_id = "../drive";
  EXPECT_FALSE(webdav_apply_listing(bad_drive, {merge_file("a")}, MergeScope::full).ok());
  // All the refusals come before any directory is created.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "Metadata"));
}

// Several writers of one store, threads of this process and another process, each
// adding its own children: no merge is lost.
TEST_F(ListingApplyTest, ConcurrentWritersLoseNoMerge) {
  constexpr int kRounds = 40;
  auto add_round = [this](const std::string& who, int round) {
    IoStatus s = items_store_modify(root_.path(), kMergeTestDrive, [&](ItemMap& map) -> IoResult<bool> {
      ItemPathIndex index = ItemPathIndex::build(map);
      std::vector<PropfindEntry> listing;
      // A full merge removes the children it is not shown, so the listing must repeat those
      // already there. They are read from the map inside the modify call; a list gathered before
      // it would miss a child added meanwhile by another writer and delete it. The entries are
      // collected first because the merge changes the map.
      for (const auto& [id, r] : map) {
        if (r.parent_id == kMergeRoot) listing.push_back(merge_file(r.name));
      }
      listing.push_back(merge_file(who + "-" + std::to_string(round)));
      webdav_merge_listing(map, index, "", kMergeRoot, listing, 1);
      return true;
    });
    ASSERT_TRUE(s.ok()) << s.error().message;
  };
  // The fork comes before the second thread starts. A child process has only the thread that
  // forked, so a lock held by another thread at that moment would stay locked in the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kRounds; ++i) {
      IoStatus s = items_store_modify(root_.path(), kMergeTestDrive, [&](ItemMap& map) -> IoResult<bool> {
        std::vector<PropfindEntry> listing;
        for (const auto& [id, r] : map) {
          if (r.parent_id == kMergeRoot) listing.push_back(merge_file(r.name));
        }
        listing.push_back(merge_file("process-" + std::to_string(i)));
        // The child process uses the merge that builds its own index and the threads use the
        // other, so both run against the same store.
        webdav_merge_listing_indexed(map, "", kMergeRoot, listing, 1);
        return true;
      });
      // Test failures recorded in the child never reach the parent, so the exit code carries the
      // result. _exit also skips destructors and exit handlers, which keeps the child from running
      // the temporary folder's cleanup while the parent still works there.
      if (!s.ok()) ::_exit(1);
    }
    ::_exit(0);
  }
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) add_round("thread", i);
  });
  for (int i = 0; i < kRounds; ++i) add_round("main", i);
  other.join();
  int status = 0;
  // Both the join and this wait must come before the count, or records still being written would
  // be missing from it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Names differ by writer and round, from main-0 to process-39, so three writers of 40 rounds
  // must leave 120 records. A single overwritten save would make the number smaller.
  EXPECT_EQ(stored().size(), static_cast<size_t>(3 * kRounds));
}

}  // namespace
}  // namespace kelvo::webdav
