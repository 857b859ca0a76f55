// The provider's parts that need no mount: the inbox records, the placeholder store,
// seeding from the manifest and the cache, hydration, and the registration record.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/sha256.h"
#include "cloud_files_provider/hydration.h"
#include "cloud_files_provider/inbox_records.h"
#include "cloud_files_provider/placeholder_fs.h"
#include "cloud_files_provider/placeholder_store.h"
#include "cloud_files_provider/registration.h"
#include "cloud_files_provider/sample_placeholder.h"
#include "cloud_files_provider/seeding.h"
#include "os/folders/cloud_cache_record.h"
#include "support/folder_change_wait.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::cloud_files_provider {
namespace {

namespace fs = std::filesystem;

class ProviderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = provider_folders_at(root_.path() / "KELVO");
    ASSERT_TRUE(make_provider_folders(folders_));
    auto store = PlaceholderStore::open(folders_);
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
  }

  std::vector<std::string> inbox() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folders_.inbox, ec)) out.push_back(testing::slurp(e.path()));
    return out;
  }

  void cache(const std::string& d, const std::string& i, const std::string& name, const std::string& bytes,
             const std::optional<std::string>& meta) {
    const fs::path dir = folders_.cache / d / i;
    testing::put(dir / name, bytes);
    if (meta) testing::put(dir / ("." + name + ".meta"), *meta);
  }

  // A file made in the mount with `bytes` as its content, hydrated; its row's id (or the failure).
  IoResult<int64_t> make_hydrated_local_file(std::string_view parent, std::string_view name, const std::string& bytes,
                                             int64_t mtime_ns,
                                             const std::optional<ItemIdentity>& identity = std::nullopt) {
    auto id = store_->insert_local(parent, name, false, mtime_ns, identity);
    if (id.ok()) {
      testing::put(store_->content_path(*id), bytes);
      store_->set_hydrated(*id, bytes.size(), std::nullopt);
    }
    return id;
  }

  // The row at `path` as the gone drive's file `item_id` was made and kept: its
  // identity, hydrated, its bytes `content`. The row, or none (a failure) without one.
  std::optional<StoreRow> expect_kept_row(std::string_view path, std::string_view item_id, const std::string& content) {
    std::optional<StoreRow> row = store_->find(path);
    EXPECT_TRUE(row) << path;
    if (!row) return row;
    EXPECT_TRUE(row->identity) << path;
    if (row->identity) EXPECT_EQ(row->identity->item_id, item_id) << path;
    EXPECT_TRUE(row->hydrated) << path;
    EXPECT_EQ(testing::slurp(store_->content_path(row->id)), content) << path;
    return row;
  }

  testing::TempFolder root_;
  ProviderFolders folders_;
  std::unique_ptr<PlaceholderStore> store_;
};

TEST_F(ProviderStoreTest, RecordsAreValidJsonWhateverTheIdsHold) {
  const ItemIdentity item{"d\"1", "i\\2\x01", "x.psd"};
  for (const std::string& text :
       {download_record_text(item, "A/x.psd", 7), write_back_record_text(item, "/c/x.psd", "A/x.psd", std::string("\"e\""), 7),
        delete_record_text(item, true, "A/x", 7), rename_record_text(item, false, "A/y", "A/x", 7),
        create_folder_record_text(item, "A/z", 7)}) {
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["domainId"], "d\"1");
    EXPECT_EQ(doc["itemId"], "i\\2\x01");
    EXPECT_EQ(doc["sequence"], 7);
    EXPECT_EQ(text.back(), '\n');
  }
  const nlohmann::json wb = nlohmann::json::parse(write_back_record_text(item, "/c/x.psd", "A/x.psd", "\"e\"", 1));
  EXPECT_EQ(wb["type"], "modify");
  EXPECT_EQ(wb["expectedEtag"], "\"e\"");
  EXPECT_EQ(wb["urgent"], true);
  const nlohmann::json mv = nlohmann::json::parse(rename_record_text(item, false, "A/y", "A/x", 1));
  EXPECT_EQ(mv["previousPath"], "A/x");
  EXPECT_FALSE(mv.contains("contentsPath"));
  const nlohmann::json mk = nlohmann::json::parse(create_folder_record_text(item, "A/z", 1));
  EXPECT_EQ(mk["type"], "create");
  EXPECT_EQ(mk["isDir"], true);
}

// The records' numbers rise with each record and go on rising after the store is
// opened again (a restart of the provider), even with the clock set back.
TEST_F(ProviderStoreTest, RecordNumbersRiseAcrossARestart) {
  std::vector<uint64_t> seen;
  for (int i = 0; i < 50; ++i) seen.push_back(store_->next_record_sequence());
  {
    // A number far ahead of the clock, as after the clock was set back.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folders_.store / "placeholders.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE record_sequence SET value = value + 1000000000000", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  store_.reset();
  auto reopened = PlaceholderStore::open(folders_);
  ASSERT_TRUE(reopened.ok());
  store_ = std::move(reopened).value();
  for (int i = 0; i < 50; ++i) seen.push_back(store_->next_record_sequence());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << i;
  EXPECT_GT(seen[50], seen[49] + 999999999999u);
}

// A store whose rows cannot gain a column they need is refused at open, never used
// with every statement naming that column failing.
TEST_F(ProviderStoreTest, AStoreThatCannotGainAColumnIsRefused) {
  store_.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folders_.store / "placeholders.db").c_str(), &db), SQLITE_OK);
    // A view cannot be altered: the column is never added.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE entries; CREATE VIEW entries AS SELECT 1 AS id, '' AS parent, '' AS name, "
                           "0 AS staging, 0 AS content_boot;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto reopened = PlaceholderStore::open(folders_);
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().message, "store_open_failed");
}

TEST_F(ProviderStoreTest, RecordsLandUnderUniqueNamesWithNoTemporaryLeft) {
  const ItemIdentity item{"D", "I", "x"};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_inbox_record(folders_, "delete", 5, delete_record_text(item, false, "x", 5)).ok());
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folders_.inbox)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("delete-") && name.ends_with(".json")) << name;
    ++n;
  }
  EXPECT_EQ(n, 20u);
}

TEST_F(ProviderStoreTest, ManifestSeedsNamesSizesAndFoldersWithoutContent) {
  const std::string manifest =
      "D\tI1\tDrive\\A\\x.psd\t12\tx.psd\t0\t\"e1\"\r\n"
      "D\tF1\tDrive\\A\t0\tA\t1\t\n"
      "D\tI2\tDrive\\B\\\\C\\y.txt\t-5\ty.txt\n"
      "D\tI3\tDrive\\z\t12abc\tz\n"
      "too\tfew\tfields\t1\n"
      "\n"
      "D\tI4\tDrive\\last\t7\tlast";
  const SeedReport r = seed_from_manifest_text(*store_, manifest);
  EXPECT_EQ(r.seen, 5u);
  EXPECT_EQ(r.seeded, 5u);
  EXPECT_EQ(r.skipped, 0u);
  auto x = store_->find("Drive/A/x.psd");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->size, 12u);
  EXPECT_FALSE(x->hydrated);
  EXPECT_EQ(x->identity->item_id, "I1");
  EXPECT_EQ(x->etag, "\"e1\"");
  auto a = store_->find("Drive/A");
  ASSERT_TRUE(a && a->is_dir && a->identity);
  EXPECT_EQ(a->identity->item_id, "F1");
  EXPECT_EQ(store_->find("Drive/B/C/y.txt")->size, 0u);
  EXPECT_EQ(store_->find("Drive/z")->size, 12u);
  EXPECT_EQ(store_->find("Drive/last")->size, 7u);
  EXPECT_TRUE(fs::is_empty(folders_.content));
  EXPECT_TRUE(fs::is_empty(folders_.sync_root));
}

TEST_F(ProviderStoreTest, HostileNamesAndPathsAreSkippedAndCounted) {
  const std::string long_name(300, 'n');
  std::string deep = "Drive";
  for (int i = 0; i < 70; ++i) deep += "\\f";
  const std::string manifest = "D\tI1\tDrive\\..\\x\t1\tx\n"
                               "D\tI2\tDrive\\a/..\\x\t1\tx\n"
                               "D\tI3\tDrive\\a\t1\t..\n"
                               "D\tI4\tDrive\\a\t1\ta/b\n"
                               "D\tI5\tDrive\\" + long_name + "\t1\t" + long_name + "\n"
                               "D\tI6\t" + deep + "\\x\t1\tx\n"
                               "..\tI7\tDrive\\x\t1\tx\n"
                               "D\tI\x01" "8\tDrive\\x\t1\tx\n"
                               "D\tI9\tDrive\\x:y\t1\tx:y\n"
                               "D\tOK\tDrive\\ok\t1\tok\n";
  const SeedReport r = seed_from_manifest_text(*store_, manifest);
  EXPECT_EQ(r.seen, 10u);
  EXPECT_EQ(r.skipped, 9u);
  EXPECT_EQ(r.seeded, 1u);
  EXPECT_EQ(store_->count(), 2u);  // Drive and Drive/ok
  EXPECT_TRUE(store_->find("Drive/ok"));
}

TEST_F(ProviderStoreTest, AtMostOneHundredThousandLinesAreSeen) {
  std::string manifest;
  for (int i = 0; i < 100005; ++i) {
    manifest += "D\ti" + std::to_string(i) + "\tDrive\\f" + std::to_string(i) + "\t1\tf" + std::to_string(i) + "\t0\t\n";
  }
  const SeedReport r = seed_from_manifest_text(*store_, manifest);
  EXPECT_EQ(r.seen, 100000u);
  EXPECT_EQ(r.seeded, 100000u);
  EXPECT_EQ(store_->children("Drive").size(), 100000u);
  EXPECT_FALSE(store_->find("Drive/f100000"));
}

TEST_F(ProviderStoreTest, ReseedingChangesNothingAndAChangedEtagDropsUnsentContentOnly) {
  const std::string manifest = "D\tI1\tDrive\\x\t3\tx\t0\t\"e1\"\nD\tI2\tDrive\\y\t3\ty\t0\t\"e1\"\n";
  seed_from_manifest_text(*store_, manifest);
  for (const char* name : {"x", "y"}) {
    auto row = store_->find(std::string("Drive/") + name);
    testing::put(store_->content_path(row->id), "abc");
    store_->set_hydrated(row->id, 3, "\"e1\"");
  }
  const SeedReport again = seed_from_manifest_text(*store_, manifest);
  EXPECT_EQ(again.seeded, 2u);
  EXPECT_TRUE(store_->find("Drive/x")->hydrated);
  // y has a write-back copy waiting: its content stays.
  testing::put(folders_.copies / "D" / "I2" / "y", "mine");
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t5\tx\t0\t\"e2\"\nD\tI2\tDrive\\y\t5\ty\t0\t\"e2\"\n");
  auto x = store_->find("Drive/x");
  EXPECT_FALSE(x->hydrated);
  EXPECT_EQ(x->size, 5u);
  EXPECT_FALSE(fs::exists(store_->content_path(x->id)));
  EXPECT_TRUE(store_->find("Drive/y")->hydrated);
}

// The ETag our own save produced (kelvon's uploaded-content record of the item): the
// reseed keeps the content that save sent, now known by that ETag, so the next open
// reads it here and the next save expects it; a deletion of ours made before the new
// ETag reached the manifest is not let go by it (the file never comes back). Other
// bytes, or another ETag, are the server's change: the content goes.
TEST_F(ProviderStoreTest, AReseedKnowsTheEtagOfOurOwnSave) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t4\tx\t0\t\"e1\"\nD\tI2\tDrive\\y\t4\ty\t0\t\"e1\"\n"
                                   "D\tI3\tDrive\\z\t4\tz\t0\t\"e1\"\n");
  for (const char* name : {"x", "y"}) {
    auto row = store_->find(std::string("Drive/") + name);
    ASSERT_TRUE(row);
    testing::put(store_->content_path(row->id), "mine");
    store_->set_hydrated(row->id, 4, "\"e1\"");
  }
  const auto record = [&](const char* item, const std::string& bytes) {
    const std::string text = R"({"etag":"\"e2\"","sha256":")" + sha256_hex(bytes) + R"(","size":4})";
    testing::put(folders_.cache / "D" / item / "uploaded:content", text);
  };
  record("I1", "mine");
  record("I2", "MINE");  // another content than the one held
  record("I3", "zzzz");
  auto z = store_->find("Drive/z");
  store_->remove(z->id);
  store_->hold({{"D", "I3", "z"}, "Drive/z", std::nullopt, false, "\"e1\""});

  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t4\tx\t0\t\"e2\"\nD\tI2\tDrive\\y\t4\ty\t0\t\"e2\"\n"
                                   "D\tI3\tDrive\\z\t4\tz\t0\t\"e2\"\n");
  auto x = store_->find("Drive/x");
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->hydrated);
  EXPECT_EQ(x->hydrated_etag, "\"e2\"");
  EXPECT_EQ(testing::slurp(store_->content_path(x->id)), "mine");
  EXPECT_FALSE(store_->find("Drive/y")->hydrated);
  EXPECT_FALSE(store_->find("Drive/z"));
}

// A file deleted on the server leaves the manifest: the next reseed removes its
// placeholder and content, and a server folder it leaves empty. A file with a save
// waiting to be sent, what was made in the mount, and what is still listed stay; a
// manifest cut at its line cap removes nothing.
TEST_F(ProviderStoreTest, AReseedRemovesThePlaceholdersOfItemsNoLongerListed) {
  const std::string kept = "D\tI2\tDrive\\kept.txt\t3\tkept.txt\t0\t\"e1\"\n";
  seed_from_manifest_text(*store_, "D\tF\tDrive\\Old\t0\tOld\t1\t\n"
                                   "D\tI1\tDrive\\Old\\gone.txt\t3\tgone.txt\t0\t\"e1\"\n"
                                   "D\tI3\tDrive\\saved.txt\t3\tsaved.txt\t0\t\"e1\"\n"
                                   "D\tI4\tDrive\\late.txt\t3\tlate.txt\t0\t\"e1\"\n" + kept);
  auto gone = store_->find("Drive/Old/gone.txt");
  ASSERT_TRUE(gone);
  testing::put(store_->content_path(gone->id), "abc");
  store_->set_hydrated(gone->id, 3, "\"e1\"");
  testing::put(folders_.copies / "D" / "I3" / "saved.txt", "mine");
  ASSERT_TRUE(store_->insert_local("Drive", "local.txt", false, 0).ok());

  // Cut at the cap, the manifest does not say what is gone.
  std::string cut;
  for (uint64_t i = 0; i <= kManifestMaxLines; ++i) cut += kept;
  EXPECT_EQ(seed_from_manifest_text(*store_, cut).dropped, 0u);
  EXPECT_TRUE(store_->find("Drive/Old/gone.txt"));

  const SeedReport report = seed_from_manifest_text(*store_, kept);
  EXPECT_EQ(report.dropped, 3u);  // gone.txt, late.txt and the folder Old
  EXPECT_FALSE(store_->find("Drive/Old/gone.txt"));
  EXPECT_FALSE(store_->find("Drive/late.txt"));
  EXPECT_FALSE(store_->find("Drive/Old"));
  EXPECT_FALSE(fs::exists(store_->content_path(gone->id)));
  for (const char* path : {"Drive", "Drive/kept.txt", "Drive/saved.txt", "Drive/local.txt"}) {
    EXPECT_TRUE(store_->find(path)) << path;
  }
}

// A drive removed and a new one given its folder name: a file made in the old drive's
// mount and never listed by its server (perhaps a save never sent) keeps its bytes set
// aside, and the new drive's file takes its place; one in a folder no drive shows now
// stays where it is.
TEST_F(ProviderStoreTest, AFileMadeInTheMountOfAGoneDriveIsSetAsideForTheNewDrivesFile) {
  seed_from_manifest_text(*store_, "OLD\tI1\tWork\\s.txt\t1\ts.txt\t0\t\"e1\"\n"
                                   "OLD\tI2\tLone\\t.txt\t1\tt.txt\t0\t\"e1\"\n");
  auto made = make_hydrated_local_file("Work", "n1.txt", "never sent", 0, ItemIdentity{"OLD", "local-1", "n1.txt"});
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(store_->insert_local("Lone", "u.txt", false, 0, ItemIdentity{"OLD", "local-2", "u.txt"}).ok());
  // A folder made in the old drive's mount, with a file in it.
  ASSERT_TRUE(store_->insert_local("Work", "Made", true, 0, ItemIdentity{"OLD", "local-3", "Made"}).ok());
  auto inside = make_hydrated_local_file("Work/Made", "m.txt", "mine too", 0, ItemIdentity{"OLD", "local-4", "m.txt"});
  ASSERT_TRUE(inside.ok());

  seed_from_manifest_text(*store_, "NEW\tJ1\tWork\\n1.txt\t3\tn1.txt\t0\t\"e9\"\n"
                                   "NEW\tJ2\tWork\\s.txt\t1\ts.txt\t0\t\"e9\"\n"
                                   "NEW\tJ3\tWork\\Made\\m.txt\t2\tm.txt\t0\t\"e9\"\n");
  auto placed = store_->find("Work/n1.txt");
  ASSERT_TRUE(placed);
  ASSERT_TRUE(placed->identity);
  EXPECT_EQ(placed->identity->domain_id, "NEW");
  EXPECT_EQ(placed->identity->item_id, "J1");
  EXPECT_FALSE(placed->hydrated);
  EXPECT_EQ(testing::slurp(folders_.store / "SetAside" / "OLD" / "Work" / "n1.txt"), "never sent");
  EXPECT_EQ(testing::slurp(folders_.store / "SetAside" / "OLD" / "Work" / "Made" / "m.txt"), "mine too");
  auto made_folder = store_->find("Work/Made");
  ASSERT_TRUE(made_folder);
  EXPECT_TRUE(made_folder->is_dir);
  auto listed = store_->children("Work/Made");
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].identity);
  EXPECT_EQ(listed[0].identity->item_id, "J3");
  auto lone = store_->find("Lone/u.txt");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->identity->domain_id, "OLD");
  EXPECT_TRUE(store_->insert_local("Work", "n2.txt", false, 0, ItemIdentity{"NEW", "local-3", "n2.txt"}).ok());
}

// A file made in the mount for the old drive whose place no listed file of the new
// drive needs (made just after the drive was replaced, before a reseed lists it) stays
// where it is, with its bytes.
TEST_F(ProviderStoreTest, AGoneDrivesFileNoListedFileNeedsStaysWhereItIs) {
  seed_from_manifest_text(*store_, "OLD\tI1\tWork\\s.txt\t1\ts.txt\t0\t\"e1\"\n");
  auto made = make_hydrated_local_file("Work", "just made.txt", "made a moment ago", 0,
                                       ItemIdentity{"OLD", "local-1", "just made.txt"});
  ASSERT_TRUE(made.ok());

  seed_from_manifest_text(*store_, "NEW\tJ1\tWork\\s.txt\t1\ts.txt\t0\t\"e9\"\n");
  EXPECT_TRUE(expect_kept_row("Work/just made.txt", "local-1", "made a moment ago"));
  EXPECT_FALSE(fs::exists(folders_.store / "SetAside"));
}

// A reseed that sets a gone drive's file aside but ends without its commit (its
// transaction rolled back) puts the file's bytes back with its row.
TEST_F(ProviderStoreTest, ASetAsideFileComesBackWhenTheReseedIsNotCommitted) {
  seed_from_manifest_text(*store_, "OLD\tI1\tWork\\s.txt\t1\ts.txt\t0\t\"e1\"\n");
  auto made = make_hydrated_local_file("Work", "n1.txt", "never sent", 0, ItemIdentity{"OLD", "local-1", "n1.txt"});
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(store_->insert_local("Work", "empty.txt", false, 0, ItemIdentity{"OLD", "local-2", "empty.txt"}).ok());
  {
    PlaceholderStore::Seeding seeding(*store_);
    for (const char* name : {"n1.txt", "empty.txt"}) {
      PlaceholderStore::SeedFile file{"Work", name, 3, ItemIdentity{"NEW", std::string("J-") + name, name}, "\"e9\""};
      (void)seeding.file(file, {});
    }
    EXPECT_EQ(seeding.drop_unlisted({}), 3u);  // both set aside, and OLD's s.txt
    ASSERT_TRUE(fs::exists(folders_.store / "SetAside" / "OLD" / "Work" / "n1.txt"));
    // Until the commit the bytes also stay where the row finds them (a kill now rolls
    // the row back, and it must still read them).
    EXPECT_EQ(testing::slurp(store_->content_path(*made)), "never sent");
  }  // no commit
  const std::optional<StoreRow> row = expect_kept_row("Work/n1.txt", "local-1", "never sent");
  ASSERT_TRUE(row);
  EXPECT_FALSE(fs::exists(folders_.store / "SetAside" / "OLD" / "Work" / "n1.txt"));
  EXPECT_FALSE(fs::exists(folders_.store / "SetAside" / "OLD" / "Work" / "empty.txt"));
  EXPECT_TRUE(store_->find("Work/empty.txt"));
}

// The provider killed in a reseed that had set a gone drive's file aside, before its
// commit: the row comes back with the store's transaction rolled back, and so do its
// bytes; a later reseed that commits sets it aside then.
TEST_F(ProviderStoreTest, ASetAsideFileKeepsItsBytesWhenTheReseedIsKilledBeforeItsCommit) {
  seed_from_manifest_text(*store_, "OLD\tI1\tWork\\s.txt\t1\ts.txt\t0\t\"e1\"\n");
  auto made = make_hydrated_local_file("Work", "n1.txt", "never sent", 0, ItemIdentity{"OLD", "local-1", "n1.txt"});
  ASSERT_TRUE(made.ok());
  store_.reset();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = PlaceholderStore::open(folders_);
    if (!store.ok()) ::_exit(2);
    PlaceholderStore::Seeding seeding(**store);
    PlaceholderStore::SeedFile file{"Work", "n1.txt", 3, ItemIdentity{"NEW", "J1", "n1.txt"}, "\"e9\""};
    (void)seeding.file(file, {});
    (void)seeding.drop_unlisted({});
    ::_exit(fs::exists(folders_.store / "SetAside" / "OLD" / "Work" / "n1.txt") ? 0 : 3);  // killed here
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto reopened = PlaceholderStore::open(folders_);
  ASSERT_TRUE(reopened.ok());
  store_ = std::move(*reopened);
  const std::optional<StoreRow> row = expect_kept_row("Work/n1.txt", "local-1", "never sent");
  ASSERT_TRUE(row);

  // The leftover link under SetAside takes nothing: the next committed reseed sets the
  // file aside beside it, and the row's own content goes only then.
  seed_from_manifest_text(*store_, "NEW\tJ1\tWork\\n1.txt\t3\tn1.txt\t0\t\"e9\"\n");
  auto placed = store_->find("Work/n1.txt");
  ASSERT_TRUE(placed);
  ASSERT_TRUE(placed->identity);
  EXPECT_EQ(placed->identity->item_id, "J1");
  EXPECT_FALSE(placed->hydrated);
  EXPECT_EQ(testing::slurp(folders_.store / "SetAside" / "OLD" / "Work" / "n1.txt.1"), "never sent");
  EXPECT_NE(placed->id, row->id);  // never sharing the content place of the row set aside
  EXPECT_FALSE(fs::exists(store_->content_path(row->id)));
}

// A content file left where a new row's content goes (a kill cut its removal short
// just after a reseed set it aside, so it is still linked under SetAside) is no content
// of the new row: writing the new row's content leaves the set-aside bytes as they were.
TEST_F(ProviderStoreTest, ANewRowNeverWritesIntoAContentFileLeftAtItsPlace) {
  const fs::path kept = folders_.store / "SetAside" / "OLD" / "Work" / "n1.txt";
  testing::put(kept, "never sent");
  for (int id = 1; id <= 8; ++id) ASSERT_EQ(::link(kept.c_str(), store_->content_path(id).c_str()), 0);
  seed_from_manifest_text(*store_, "NEW\tJ1\tWork\\p.txt\t3\tp.txt\t0\t\"e9\"\n");
  auto made = store_->insert_local("Work", "m.txt", false, 0, ItemIdentity{"NEW", "local-1", "m.txt"});
  ASSERT_TRUE(made.ok());
  auto staged = store_->insert_staged("Work", "s.txt", 1, 0, "x");
  ASSERT_TRUE(staged.ok());
  auto placed = store_->find("Work/p.txt");
  ASSERT_TRUE(placed);
  for (const int64_t id : {placed->id, *made, *staged}) {
    EXPECT_FALSE(fs::exists(store_->content_path(id))) << id;
    testing::put(store_->content_path(id), "new");
  }
  EXPECT_EQ(testing::slurp(kept), "never sent");
}

// The new drive lists a folder where a file made in the old drive's mount stands (and
// files in it): that file is set aside, and the folder and all under it are seeded.
TEST_F(ProviderStoreTest, AGoneDrivesFileWhereTheNewDriveListsAFolderIsSetAside) {
  seed_from_manifest_text(*store_, "OLD\tI1\tWork\\s.txt\t1\ts.txt\t0\t\"e1\"\n");
  auto made = make_hydrated_local_file("Work", "report", "never sent", 0, ItemIdentity{"OLD", "local-1", "report"});
  ASSERT_TRUE(made.ok());

  seed_from_manifest_text(*store_, "NEW\tF1\tWork\\report\t0\treport\t1\t\n"
                                   "NEW\tJ1\tWork\\report\\a.txt\t1\ta.txt\t0\t\"e9\"\n"
                                   "NEW\tF2\tWork\\report\\Deep\t0\tDeep\t1\t\n"
                                   "NEW\tJ2\tWork\\report\\Deep\\b.txt\t1\tb.txt\t0\t\"e9\"\n"
                                   "NEW\tJ3\tWork\\s.txt\t1\ts.txt\t0\t\"e9\"\n");
  EXPECT_EQ(testing::slurp(folders_.store / "SetAside" / "OLD" / "Work" / "report"), "never sent");
  auto folder = store_->find("Work/report");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_dir);
  ASSERT_TRUE(folder->identity);
  EXPECT_EQ(folder->identity->item_id, "F1");
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
           {"Work/report/a.txt", "J1"}, {"Work/report/Deep", "F2"}, {"Work/report/Deep/b.txt", "J2"}}) {
    auto row = store_->find(path);
    ASSERT_TRUE(row) << path;
    ASSERT_TRUE(row->identity) << path;
    EXPECT_EQ(row->identity->item_id, id) << path;
  }
}

// An item the manifest lists at another place (renamed or moved on the server) leaves
// its old place, its server folder with it once empty; one with a save waiting stays,
// and so does one a move of ours holds where that move put it.
TEST_F(ProviderStoreTest, AReseedMovesAnItemMovedOnTheServer) {
  seed_from_manifest_text(*store_, "D\tF\tDrive\\Old\t0\tOld\t1\t\n"
                                   "D\tI1\tDrive\\Old\\a.txt\t3\ta.txt\t0\t\"e1\"\n"
                                   "D\tI2\tDrive\\s.txt\t3\ts.txt\t0\t\"e1\"\n"
                                   "D\tI3\tDrive\\m.txt\t3\tm.txt\t0\t\"e1\"\n");
  testing::put(folders_.copies / "D" / "I2" / "s.txt", "mine");
  ASSERT_TRUE(store_->move("Drive/m.txt", "Drive/mine.txt").ok());
  store_->hold({{"D", "I3", "m.txt"}, "Drive/m.txt", "Drive/mine.txt", false});

  const SeedReport report = seed_from_manifest_text(*store_, "D\tI1\tDrive\\New\\b.txt\t3\tb.txt\t0\t\"e1\"\n"
                                                             "D\tI2\tDrive\\t.txt\t3\tt.txt\t0\t\"e1\"\n"
                                                             "D\tI3\tDrive\\elsewhere.txt\t3\te.txt\t0\t\"e1\"\n");
  EXPECT_EQ(report.dropped, 2u);  // Old/a.txt and the folder Old
  EXPECT_FALSE(store_->find("Drive/Old/a.txt"));
  EXPECT_FALSE(store_->find("Drive/Old"));
  for (const char* path : {"Drive/New/b.txt", "Drive/t.txt", "Drive/s.txt", "Drive/mine.txt"}) {
    EXPECT_TRUE(store_->find(path)) << path;
  }
  EXPECT_FALSE(store_->find("Drive/elsewhere.txt"));
}

TEST_F(ProviderStoreTest, AReseedNamingTheEtagTheContentCameWithKeepsTheContent) {
  // Seeded before its ETag was known; hydrated with the ETag its fetch brought, which
  // the next manifest names. Only another ETag, or another size, drops the content.
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t3\tx\t0\t\"e0\"\n");
  auto row = store_->find("Drive/x");
  ASSERT_TRUE(row);
  testing::put(store_->content_path(row->id), "abc");
  store_->set_hydrated(row->id, 3, "\"e1\"");
  const struct {
    const char* manifest;
    bool kept;
  } cases[] = {
      {"D\tI1\tDrive\\x\t3\tx\t0\t\"e1\"\n", true},
      {"D\tI1\tDrive\\x\t4\tx\t0\t\"e2\"\n", false},
  };
  for (const auto& c : cases) {
    seed_from_manifest_text(*store_, c.manifest);
    auto now = store_->find("Drive/x");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->hydrated, c.kept) << c.manifest;
    EXPECT_EQ(fs::exists(store_->content_path(now->id)), c.kept) << c.manifest;
  }
  // The same ETag but another size is not the content fetched: it goes too.
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t3\tx\t0\t\"e3\"\n");
  row = store_->find("Drive/x");
  testing::put(store_->content_path(row->id), "abc");
  store_->set_hydrated(row->id, 3, "\"e4\"");
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t9\tx\t0\t\"e4\"\n");
  EXPECT_FALSE(store_->find("Drive/x")->hydrated);
}

TEST_F(ProviderStoreTest, MovingAFolderMovesWhatItHolds) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\A\\B\\x\t1\tx\nD\tI2\tDrive\\AB\\y\t1\ty\n");
  ASSERT_TRUE(store_->move("Drive/A", "Drive/Z").ok());
  EXPECT_TRUE(store_->find("Drive/Z/B/x"));
  EXPECT_FALSE(store_->find("Drive/A/B/x"));
  EXPECT_TRUE(store_->find("Drive/AB/y"));  // a sibling sharing the prefix stays
}

// What the user deleted or moved in the mount stays so while kelvon's manifest still
// shows the item where it was, and is let go once the manifest has caught up.
TEST_F(ProviderStoreTest, HeldChangesKeepAReseedFromBringingItemsBack) {
  const std::string before =
      "D\tFA\tDrive\\A\t0\tA\t1\t\n"
      "D\tI1\tDrive\\A\\x.psd\t1\tx.psd\n"
      "D\tI2\tDrive\\y.txt\t1\ty.txt\n"
      "D\tI3\tDrive\\z.txt\t1\tz.txt\n";
  seed_from_manifest_text(*store_, before);
  // The folder A moved to Z (x.psd with it), y.txt deleted, z.txt renamed twice.
  ASSERT_TRUE(store_->move("Drive/A", "Drive/Z").ok());
  store_->hold({{"D", "FA", "A"}, "Drive/A", "Drive/Z", true});
  store_->remove(store_->find("Drive/y.txt")->id);
  store_->hold({{"D", "I2", "y.txt"}, "Drive/y.txt", std::nullopt, false});
  ASSERT_TRUE(store_->move("Drive/z.txt", "Drive/z1.txt").ok());
  store_->hold({{"D", "I3", "z.txt"}, "Drive/z.txt", "Drive/z1.txt", false});
  ASSERT_TRUE(store_->move("Drive/z1.txt", "Drive/z2.txt").ok());
  store_->hold({{"D", "I3", "z1.txt"}, "Drive/z1.txt", "Drive/z2.txt", false});

  // Kelvon has not rewritten its manifest yet: nothing comes back.
  seed_from_manifest_text(*store_, before);
  seed_from_manifest_text(*store_, before);
  EXPECT_FALSE(store_->find("Drive/A"));
  EXPECT_FALSE(store_->find("Drive/A/x.psd"));
  EXPECT_TRUE(store_->find("Drive/Z/x.psd"));
  EXPECT_FALSE(store_->find("Drive/y.txt"));
  EXPECT_FALSE(store_->find("Drive/z.txt"));
  EXPECT_FALSE(store_->find("Drive/z1.txt"));
  EXPECT_TRUE(store_->find("Drive/z2.txt"));
  EXPECT_EQ(store_->held_changes().size(), 4u);

  // Half caught up (z.txt at its first new name): still held.
  seed_from_manifest_text(*store_, "D\tI3\tDrive\\z1.txt\t1\tz1.txt\n" + before);
  EXPECT_FALSE(store_->find("Drive/z1.txt"));
  // Caught up: the moves listed at their new places, the deletion no longer listed.
  const std::string after =
      "D\tFA\tDrive\\Z\t0\tZ\t1\t\n"
      "D\tI1\tDrive\\Z\\x.psd\t1\tx.psd\n"
      "D\tI3\tDrive\\z2.txt\t1\tz2.txt\n";
  seed_from_manifest_text(*store_, after);
  EXPECT_TRUE(store_->held_changes().empty());
  EXPECT_TRUE(store_->find("Drive/Z/x.psd"));
  EXPECT_TRUE(store_->find("Drive/z2.txt"));
  // Let go: the server's own later listing shows again.
  seed_from_manifest_text(*store_, after + "D\tI2\tDrive\\y.txt\t1\ty.txt\n");
  EXPECT_TRUE(store_->find("Drive/y.txt"));
}

// A listing taken before the queue carried a change out may leave the item out (its
// folder listed at a moment it was elsewhere) and show it again later: the change is
// let go only once the manifest's progress mark says its record, and the item's later
// ones, are done.
TEST_F(ProviderStoreTest, AChangeNotListedIsHeldUntilTheQueueHasCarriedItOut) {
  const std::string listed =
      "D\tI1\tDrive\\x.psd\t1\tx.psd\t0\t\"e1\"\n"
      "D\tI2\tDrive\\y.txt\t1\ty.txt\t0\t\"e2\"\n";
  seed_from_manifest_text(*store_, listed);
  store_->remove(store_->find("Drive/x.psd")->id);
  store_->hold({{"D", "I1", "x.psd"}, "Drive/x.psd", std::nullopt, false, "\"e1\"", 100});
  ASSERT_TRUE(store_->move("Drive/y.txt", "Drive/y1.txt").ok());
  store_->hold({{"D", "I2", "y.txt"}, "Drive/y.txt", "Drive/y1.txt", false, "\"e2\"", 101});
  ASSERT_TRUE(store_->move("Drive/y1.txt", "Drive/y2.txt").ok());
  store_->hold({{"D", "I2", "y1.txt"}, "Drive/y1.txt", "Drive/y2.txt", false, "\"e2\"", 103});
  const std::string moved_on_server = "D\tI9\tDrive\\y2.txt\t1\ty2.txt\t0\t\"e9\"\n";
  const struct {
    const char* mark;
    size_t held;  // after a manifest that lists neither x.psd nor y.txt
    bool deletion_held;
  } cases[] = {
      {"#queue\t99\t\n", 3, true},      // neither record given to the queue yet
      {"#queue\t103\t100\n", 3, true},  // the deletion still waits
      {"#queue\t103\t102\n", 2, false},  // the deletion done, the second rename waits
      {"#queue\t103\t\n", 0, false},     // everything done
  };
  for (const auto& c : cases) {
    // The server lists the renamed file at y2.txt under its own id (its ids follow the
    // paths): the user's row there is that item now.
    seed_from_manifest_text(*store_, std::string(c.mark) + moved_on_server);
    EXPECT_EQ(store_->held_changes().size(), c.held) << c.mark;
    EXPECT_TRUE(store_->find("Drive/y2.txt")) << c.mark;
    if (c.held == 0) break;
    // A listing from before the changes, written late: nothing a held change left
    // comes back, nothing of the user's goes. (Once the deletion is done, the server's
    // listing is the truth again.)
    seed_from_manifest_text(*store_, std::string(c.mark) + listed);
    EXPECT_EQ(static_cast<bool>(store_->find("Drive/x.psd")), !c.deletion_held) << c.mark;
    EXPECT_FALSE(store_->find("Drive/y.txt")) << c.mark;
    EXPECT_TRUE(store_->find("Drive/y2.txt")) << c.mark;
  }
}

// A deletion kelvon could not make as asked (the server's copy changed meanwhile, so
// it kept the server's file): the server's file shows again.
TEST_F(ProviderStoreTest, AHeldChangeGoesWhenTheServersCopyChanged) {
  const std::string listed = "D\tI1\tDrive\\x.psd\t1\tx.psd\t0\t\"e1\"\n";
  seed_from_manifest_text(*store_, listed);
  auto row = store_->find("Drive/x.psd");
  store_->remove(row->id);
  store_->hold({*row->identity, "Drive/x.psd", std::nullopt, false, row->etag});
  seed_from_manifest_text(*store_, listed);
  EXPECT_FALSE(store_->find("Drive/x.psd"));
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t7\tx.psd\t0\t\"e2\"\n");
  ASSERT_TRUE(store_->find("Drive/x.psd"));
  EXPECT_EQ(store_->find("Drive/x.psd")->size, 7u);
  EXPECT_TRUE(store_->held_changes().empty());
}

// A change made while the item's ETag was weak (the file written within the last
// second, by our own save as a rule): the same copy listed later under its strong ETag,
// or under another, is no sign of another writer's change, so the change stays held and
// the place it left stays empty (a file made there is not refused as existing).
TEST_F(ProviderStoreTest, AChangeMadeUnderAWeakEtagStaysHeldWhenTheCopyIsListedStrong) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\n0.txt\t5\tn0.txt\t0\tW/\"5-e1\"\n"
                                   "D\tI2\tDrive\\x.txt\t5\tx.txt\t0\tW/\"5-e2\"\n");
  auto moved = store_->find("Drive/n0.txt");
  ASSERT_TRUE(moved && moved->etag == "W/\"5-e1\"");
  ASSERT_TRUE(store_->move("Drive/n0.txt", "Drive/n10.txt").ok());
  store_->hold({*moved->identity, "Drive/n0.txt", "Drive/n10.txt", false, moved->etag, 100});
  ASSERT_TRUE(store_->move("Drive/n10.txt", "Drive/n0.txt").ok());
  store_->hold({*moved->identity, "Drive/n10.txt", "Drive/n0.txt", false, moved->etag, 101});
  auto deleted = store_->find("Drive/x.txt");
  store_->remove(deleted->id);
  store_->hold({*deleted->identity, "Drive/x.txt", std::nullopt, false, deleted->etag, 102});
  // The queue has carried out the first rename only: the server has the file at n10.txt.
  for (const char* etag : {"\"5-e1\"", "\"5-e9\""}) {
    seed_from_manifest_text(*store_, std::string("#queue\t102\t101\n") + "D\tI1\tDrive\\n10.txt\t5\tn10.txt\t0\t" +
                                         etag + "\n" + "D\tI2\tDrive\\x.txt\t5\tx.txt\t0\t" + etag + "\n");
    EXPECT_FALSE(store_->find("Drive/n10.txt")) << etag;
    EXPECT_TRUE(store_->find("Drive/n0.txt")) << etag;
    EXPECT_FALSE(store_->find("Drive/x.txt")) << etag;
    EXPECT_EQ(store_->held_changes().size(), 3u) << etag;
  }
}

// A change held for a drive that is gone (a test's or a user's drive removed before the
// change was shown) keeps nothing of a new drive that took its folder name from showing,
// also where the server's ids (which follow the paths) are the same.
TEST_F(ProviderStoreTest, AChangeOfAnotherDriveNeverHidesAFileAtItsPlace) {
  seed_from_manifest_text(*store_, "OLD\tI1\tDrive\\s0.txt\t1\ts0.txt\t0\t\"e1\"\n"
                                   "OLD\tF1\tDrive\\A\t0\tA\t1\t\n");
  ASSERT_TRUE(store_->move("Drive/s0.txt", "Drive/n3.txt").ok());
  store_->hold({{"OLD", "I1", "s0.txt"}, "Drive/s0.txt", "Drive/n3.txt", false, "\"e1\"", 100});
  store_->hold({{"OLD", "F1", "A"}, "Drive/A", "Drive/B", true, std::nullopt, 101});
  seed_from_manifest_text(*store_, "#queue\t90\t\n"
                                   "NEW\tI1\tDrive\\s0.txt\t7\ts0.txt\t0\t\"e7\"\n"
                                   "NEW\tF1\tDrive\\A\t0\tA\t1\t\n"
                                   "NEW\tI2\tDrive\\A\\s1.txt\t7\ts1.txt\t0\t\"e8\"\n");
  ASSERT_TRUE(store_->find("Drive/s0.txt"));
  EXPECT_EQ(store_->find("Drive/s0.txt")->identity->domain_id, "NEW");
  EXPECT_TRUE(store_->find("Drive/A/s1.txt"));
}

// A rename still held when its drive went (the program closed before the listing
// showed it done), and a new drive under the same folder name: the renamed file of the
// drive that went never stays in the new drive's folder.
TEST_F(ProviderStoreTest, AMoveHeldForAnotherDriveKeepsNothingAtItsDestination) {
  seed_from_manifest_text(*store_, "D1\tI1\tSteps\\s0.txt\t5\ts0.txt\t0\t\"e1\"\n");
  const auto row = store_->find("Steps/s0.txt");
  ASSERT_TRUE(row);
  ASSERT_TRUE(store_->move("Steps/s0.txt", "Steps/n1.txt").ok());
  store_->hold({*row->identity, "Steps/s0.txt", "Steps/n1.txt", false, row->etag, 100});
  seed_from_manifest_text(*store_, "D2\tJ1\tSteps\\s0.txt\t7\ts0.txt\t0\t\"f1\"\n");
  EXPECT_FALSE(store_->find("Steps/n1.txt"));
  const auto now = store_->find("Steps/s0.txt");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->identity->domain_id, "D2");
  // Its own drive's move is still kept at its destination while held.
  seed_from_manifest_text(*store_, "D2\tJ1\tSteps\\s0.txt\t7\ts0.txt\t0\t\"f1\"\n");
  ASSERT_TRUE(store_->move("Steps/s0.txt", "Steps/n2.txt").ok());
  store_->hold({*now->identity, "Steps/s0.txt", "Steps/n2.txt", false, now->etag, 101});
  seed_from_manifest_text(*store_, "D2\tJ1\tSteps\\s0.txt\t7\ts0.txt\t0\t\"f1\"\n");
  EXPECT_TRUE(store_->find("Steps/n2.txt"));
  EXPECT_FALSE(store_->find("Steps/s0.txt"));
}

// A rename and then a deletion of a file whose own save (sent ahead, recorded under
// the item's earlier id) gave it a new strong ETag: while the queue has not carried the
// deletion out, the listing of the first rename's outcome under that ETag keeps the
// file away from the place it left; once the queue has carried it out and the server
// still shows another copy, that copy shows (the deletion was not made as asked).
TEST_F(ProviderStoreTest, AChangeTheQueueHasNotCarriedOutStaysHeldWhateverTheListedEtag) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\n0.txt\t5\tn0.txt\t0\t\"5-e1\"\n");
  auto row = store_->find("Drive/n0.txt");
  ASSERT_TRUE(store_->move("Drive/n0.txt", "Drive/n10.txt").ok());
  store_->hold({*row->identity, "Drive/n0.txt", "Drive/n10.txt", false, row->etag, 100});
  ASSERT_TRUE(store_->move("Drive/n10.txt", "Drive/n0.txt").ok());
  store_->hold({*row->identity, "Drive/n10.txt", "Drive/n0.txt", false, row->etag, 101});
  store_->remove(store_->find("Drive/n0.txt")->id);
  store_->hold({*row->identity, "Drive/n0.txt", std::nullopt, false, row->etag, 102});
  const std::string listed = "D\tI1\tDrive\\n10.txt\t9\tn10.txt\t0\t\"9-e2\"\n";
  seed_from_manifest_text(*store_, "#queue\t102\t102\n" + listed);
  EXPECT_FALSE(store_->find("Drive/n10.txt"));
  EXPECT_FALSE(store_->find("Drive/n0.txt"));
  EXPECT_FALSE(store_->held_changes().empty());
  seed_from_manifest_text(*store_, "#queue\t102\t\n" + listed);
  EXPECT_TRUE(store_->find("Drive/n10.txt"));
  EXPECT_TRUE(store_->held_changes().empty());
}

// Renamed away and back, then deleted: a listing taken before the queue moved it shows
// the item where the renames lead, which must not let go of the place it passed through;
// once the queue has made the first rename, the server lists the file there (under that
// place's id), and the mount must not show it.
TEST_F(ProviderStoreTest, APlaceRenamedThroughStaysHeldUntilTheQueueHasCarriedOutTheRenameBack) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\a.txt\t5\ta.txt\t0\t\"5-e1\"\n");
  auto row = store_->find("Drive/a.txt");
  ASSERT_TRUE(row);
  ASSERT_TRUE(store_->move("Drive/a.txt", "Drive/b.txt").ok());
  store_->hold({*row->identity, "Drive/a.txt", "Drive/b.txt", false, row->etag, 100});
  ASSERT_TRUE(store_->move("Drive/b.txt", "Drive/a.txt").ok());
  store_->hold({*row->identity, "Drive/b.txt", "Drive/a.txt", false, row->etag, 101});
  // Neither rename carried out yet: the server still has the item at a.txt.
  seed_from_manifest_text(*store_, "#queue\t101\t100\nD\tI1\tDrive\\a.txt\t5\ta.txt\t0\t\"5-e1\"\n");
  EXPECT_TRUE(store_->find("Drive/a.txt"));
  store_->remove(store_->find("Drive/a.txt")->id);
  store_->hold({*row->identity, "Drive/a.txt", std::nullopt, false, row->etag, 102});
  // The first rename carried out, the others still waiting.
  seed_from_manifest_text(*store_, "#queue\t102\t101\nD\tI2\tDrive\\b.txt\t5\tb.txt\t0\t\"5-e1\"\n");
  EXPECT_FALSE(store_->find("Drive/b.txt"));
  EXPECT_FALSE(store_->find("Drive/a.txt"));
  // All carried out: nothing listed, nothing held.
  seed_from_manifest_text(*store_, "#queue\t102\t\n");
  EXPECT_FALSE(store_->find("Drive/b.txt"));
  EXPECT_TRUE(store_->held_changes().empty());
}

// An editor's save that moves the document aside, writes a new file under its name and
// deletes the old one: the new file is the user's whatever the manifest says.
TEST_F(ProviderStoreTest, AFileMadeInTheMountIsNeverReplacedByAReseed) {
  const std::string listed = "D\tI1\tDrive\\x.psd\t1\tx.psd\t0\t\"e1\"\n";
  seed_from_manifest_text(*store_, listed);
  store_->remove(store_->find("Drive/x.psd")->id);
  auto id = make_hydrated_local_file("Drive", "x.psd", "the user's new bytes", 1);
  ASSERT_TRUE(id.ok());
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t7\tx.psd\t0\t\"e2\"\n");
  auto row = store_->find("Drive/x.psd");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->identity);
  EXPECT_TRUE(row->hydrated);
  EXPECT_EQ(testing::slurp(store_->content_path(*id)), "the user's new bytes");
}

TEST_F(ProviderStoreTest, TheSamplePlaceholderIsDehydratedAndHydratesFromStaging) {
  ASSERT_TRUE(create_sample_placeholder(*store_).ok());
  EXPECT_EQ(testing::slurp(folders_.staging / "hello-from-engine.txt").size(), 93u);
  const IoStatus again = create_sample_placeholder(*store_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, IoErrorKind::already_exists);
  auto row = store_->find("hello-from-engine.txt");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->hydrated);
  EXPECT_FALSE(row->identity);
  EXPECT_EQ(row->size, 93u);
  ASSERT_EQ(hydrate_row(*store_, *row, {}), 0);
  EXPECT_EQ(testing::slurp(store_->content_path(row->id)), std::string(kSampleText));
  ASSERT_TRUE(dehydrate_sample(*store_));
  EXPECT_FALSE(store_->find("hello-from-engine.txt")->hydrated);
  EXPECT_FALSE(fs::exists(store_->content_path(row->id)));
  // A content changed here is never let go.
  ASSERT_EQ(hydrate_row(*store_, *store_->find("hello-from-engine.txt"), {}), 0);
  ASSERT_TRUE(unshare_content(store_->content_path(row->id)).ok());
  testing::put(store_->content_path(row->id), "changed");
  EXPECT_FALSE(dehydrate_sample(*store_));
  EXPECT_EQ(testing::slurp(store_->content_path(row->id)), "changed");
  EXPECT_EQ(testing::slurp(folders_.staging / "hello-from-engine.txt"), std::string(kSampleText));
  // Without its staging copy the sample does not hydrate, and nothing is stored.
  store_->set_dehydrated(row->id);
  fs::remove(folders_.staging / "hello-from-engine.txt");
  EXPECT_EQ(hydrate_row(*store_, *store_->find("hello-from-engine.txt"), {}), EIO);
  EXPECT_FALSE(fs::exists(store_->content_path(row->id)));
}

TEST_F(ProviderStoreTest, CacheSeedingTakesAtMost32SmallFiles) {
  for (int i = 0; i < 40; ++i) cache("D", "i" + std::to_string(100 + i), "f.txt", "x", std::nullopt);
  testing::put(folders_.cache / "D" / "big" / "big.bin", "");
  fs::resize_file(folders_.cache / "D" / "big" / "big.bin", 40u << 20);
  const SeedReport r = seed_from_cache(*store_);
  EXPECT_EQ(r.seeded, 32u);
  EXPECT_FALSE(store_->find("D/big/big.bin"));
  auto row = store_->find("D/i100/f.txt");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->hydrated);
  EXPECT_FALSE(row->identity);
  EXPECT_EQ(testing::slurp(store_->content_path(row->id)), "x");
}

TEST_F(ProviderStoreTest, CachedContentHydratesWholeAndSetsItsSize) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t3\tx.psd\t0\t\"e1\"\n");
  cache("D", "I1", "x.psd", "the whole content", R"({"etag":"\"e1\"","size":17})");
  auto row = store_->find("Drive/x.psd");
  ASSERT_EQ(hydrate_row(*store_, *row, {}), 0);
  row = store_->find("Drive/x.psd");
  EXPECT_TRUE(row->hydrated);
  EXPECT_EQ(row->size, 17u);
  EXPECT_EQ(row->hydrated_etag, "\"e1\"");
  EXPECT_EQ(testing::slurp(store_->content_path(row->id)), "the whole content");
  EXPECT_TRUE(inbox().empty());
}

// A reseed that lets the content go between its storing and its row saying hydrated
// (the queue's download taught kelvon the file's ETag, so the manifest names it now):
// the content is taken again for the row as listed, never a row that says hydrated
// with no content file (every later open of it refused).
TEST_F(ProviderStoreTest, AReseedWhileTheContentIsStoredNeverLeavesAHydratedRowWithoutContent) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\t0\t\n");
  cache("D", "I1", "x.psd", "hello", R"({"etag":"\"e1\"","size":5})");
  auto row = store_->find("Drive/x.psd");
  ASSERT_FALSE(row->etag);
  int reseeds = 0;
  HydrationOptions options;
  options.stored = [&] {
    if (reseeds++ == 0) seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\t0\t\"e1\"\n");
  };
  ASSERT_EQ(hydrate_row(*store_, *row, options), 0);
  row = store_->find("Drive/x.psd");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->hydrated);
  EXPECT_EQ(row->etag, "\"e1\"");
  EXPECT_EQ(row->hydrated_etag, "\"e1\"");
  EXPECT_EQ(testing::slurp(store_->content_path(row->id)), "hello");
  EXPECT_TRUE(fs::exists(store_->content_path(row->id)));
  EXPECT_EQ(reseeds, 2);
}

// A reseed to a newer server copy after the cache file was picked but before the
// content is stored (so it lets go of no content yet): the older bytes are never
// marked as the content of the row now naming the newer ETag.
TEST_F(ProviderStoreTest, AReseedBeforeTheContentIsStoredNeverMarksTheOlderBytesUnderTheNewerEtag) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\t0\t\"e0\"\n");
  cache("D", "I1", "x.psd", "older", R"({"etag":"\"e0\"","size":5})");
  auto row = store_->find("Drive/x.psd");
  HydrationOptions options;
  options.wait = std::chrono::milliseconds(20);
  int reseeds = 0;
  options.hooks.refuse_link = [&] {
    if (reseeds++ == 0) seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\t0\t\"e1\"\n");
    return false;
  };
  EXPECT_EQ(hydrate_row(*store_, *row, options), EIO);  // the newer copy never arrives here
  row = store_->find("Drive/x.psd");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->etag, "\"e1\"");
  EXPECT_FALSE(row->hydrated);
  EXPECT_EQ(reseeds, 1);
}

// The placeholder removed while its content is stored: the open is refused at once and
// the content goes with its row (a new row given the same id never finds it).
TEST_F(ProviderStoreTest, ARowRemovedWhileItsContentIsStoredLeavesNoContent) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\t0\t\"e1\"\n");
  cache("D", "I1", "x.psd", "hello", R"({"etag":"\"e1\"","size":5})");
  auto row = store_->find("Drive/x.psd");
  int stored = 0;
  HydrationOptions options;
  options.stored = [&] {
    if (stored++ == 0) store_->remove(row->id);
  };
  EXPECT_EQ(hydrate_row(*store_, *row, options), EIO);
  EXPECT_EQ(stored, 1);
  EXPECT_FALSE(fs::exists(store_->content_path(row->id)));
  EXPECT_TRUE(fs::exists(folders_.cache / "D" / "I1" / "x.psd"));
}

// An open that read the row hydrated whose content a reseed then let go (the server's
// copy changed) takes the content again for the row as it is now and opens that; one
// that finds the content gone while the row still says hydrated (another open took it
// again meanwhile) opens again; a content gone at every try is refused.
TEST_F(ProviderStoreTest, AnOpenWhoseContentGoesBeforeItOpensTakesItAgainOrOpensAgain) {
  enum class Meanwhile { reseeded, taken_again, gone_each_time };
  const struct {
    const char* what;
    Meanwhile meanwhile;
    int answer;
    const char* etag;
    const char* content;
    int opens;
  } cases[] = {
      {"reseeded", Meanwhile::reseeded, 0, "\"e1\"", "newer", 2},
      {"taken again", Meanwhile::taken_again, 0, "\"e0\"", "older", 2},
      {"gone each time", Meanwhile::gone_each_time, -EIO, nullptr, nullptr, kOpenHydrationTries + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folders_.cache / "D");
    seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\t0\t\"e0\"\n");
    cache("D", "I1", "x.psd", "older", R"({"etag":"\"e0\"","size":5})");
    auto row = store_->find("Drive/x.psd");
    ASSERT_TRUE(row);
    if (!row->hydrated) ASSERT_EQ(hydrate_row(*store_, *row, {}), 0);
    row = store_->find("Drive/x.psd");
    ASSERT_TRUE(row && row->hydrated);
    int opens = 0;
    std::string opened_bytes;
    const auto open_content = [&](const StoreRow& at) {
      ++opens;
      if (opens == 1 && c.meanwhile == Meanwhile::reseeded) {
        // The server's copy changed and the queue fetched it: the reseed lets the
        // content go after the row was read.
        fs::remove(folders_.cache / "D" / "I1" / "x.psd");
        cache("D", "I1", "x.psd", "newer", R"({"etag":"\"e1\"","size":5})");
        seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\t0\t\"e1\"\n");
      }
      if (opens == 1 && c.meanwhile == Meanwhile::taken_again) return -ENOENT;
      if (c.meanwhile == Meanwhile::gone_each_time) return -ENOENT;
      const fs::path content = store_->content_path(at.id);
      if (!fs::exists(content)) return -ENOENT;
      opened_bytes = testing::slurp(content);
      return 0;
    };
    StoreRow opened;
    EXPECT_EQ(open_hydrated_content(*store_, "Drive/x.psd", *row, false, {}, open_content, opened), c.answer);
    EXPECT_EQ(opens, c.opens);
    if (c.answer != 0) continue;
    EXPECT_EQ(opened.etag, c.etag);
    EXPECT_EQ(opened.hydrated_etag, c.etag);
    EXPECT_EQ(opened_bytes, c.content);
  }
}

TEST_F(ProviderStoreTest, AMissAsksOnceAndSucceedsWhenTheFileLands) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\t0\t\"e1\"\n");
  auto row = store_->find("Drive/x.psd");
  std::thread kelvon([&] {
    // Stands in for kelvon's download: the record in, the file and its record out.
    ASSERT_TRUE(testing::wait_for_folder_change(folders_.inbox, [&] { return !inbox().empty(); },
                                                std::chrono::seconds(10)));
    testing::put(folders_.cache / "D" / "I1" / ".x.psd.partial", "hello");
    fs::rename(folders_.cache / "D" / "I1" / ".x.psd.partial", folders_.cache / "D" / "I1" / "x.psd");
    ASSERT_TRUE(write_file_atomic_at(folders_.cache / "D" / "I1" / ".x.psd.meta", R"({"etag":"\"e1\"","size":5})").ok());
  });
  const int err = hydrate_row(*store_, *row, {});
  kelvon.join();
  EXPECT_EQ(err, 0);
  const auto records = inbox();
  ASSERT_EQ(records.size(), 1u);
  const nlohmann::json doc = nlohmann::json::parse(records[0]);
  EXPECT_EQ(doc["type"], "download");
  EXPECT_EQ(doc["itemId"], "I1");
  EXPECT_EQ(doc["urgent"], true);
  EXPECT_EQ(testing::slurp(store_->content_path(row->id)), "hello");
}

// A file renamed in the mount and opened at once: while the open waits for its
// download, the queue carries out the rename and the listing names the file by the
// server's id for its new place. The download asked for the item it named before
// lands in that item's cache; the open asks again for the item it names now and is
// served, never refused (the file read as empty).
TEST_F(ProviderStoreTest, AnOpenWaitingWhileAReseedGivesTheFileItsNewIdAsksAgainAndIsServed) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\s0.txt\t5\ts0.txt\t0\t\"e1\"\n");
  auto before = store_->find("Drive/s0.txt");
  ASSERT_TRUE(before);
  ASSERT_TRUE(store_->move("Drive/s0.txt", "Drive/n3.txt").ok());
  store_->hold({*before->identity, "Drive/s0.txt", "Drive/n3.txt", false, before->etag, 100});
  auto row = store_->find("Drive/n3.txt");
  ASSERT_TRUE(row);
  std::thread kelvon([&] {
    // The download asked for I1; before it lands the rename is carried out and listed.
    ASSERT_TRUE(testing::wait_for_folder_change(folders_.inbox, [&] { return inbox().size() == 1; },
                                                std::chrono::seconds(10)));
    seed_from_manifest_text(*store_, "#queue\t100\t\nD\tI2\tDrive\\n3.txt\t5\tn3.txt\t0\t\"e1\"\n");
    cache("D", "I1", "n3.txt", "hello", R"({"etag":"\"e1\"","size":5})");
    if (testing::wait_for_folder_change(folders_.inbox, [&] { return inbox().size() == 2; }, std::chrono::seconds(10))) {
      cache("D", "I2", "n3.txt", "hello", R"({"etag":"\"e1\"","size":5})");
    }
  });
  HydrationOptions options;
  options.wait = std::chrono::seconds(10);
  const int err = hydrate_row(*store_, *row, options);
  kelvon.join();
  EXPECT_EQ(err, 0);
  const auto now = store_->find("Drive/n3.txt");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->identity->item_id, "I2");
  EXPECT_TRUE(now->hydrated);
  EXPECT_EQ(testing::slurp(store_->content_path(now->id)), "hello");
  const auto records = inbox();
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> asked;
  for (const std::string& record : records) asked.insert(nlohmann::json::parse(record)["itemId"].get<std::string>());
  EXPECT_EQ(asked, (std::set<std::string>{"I1", "I2"}));
  EXPECT_TRUE(store_->held_changes().empty());
}

TEST_F(ProviderStoreTest, NothingArrivingIsEioAfterTheWait) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\n");
  HydrationOptions options;
  options.wait = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(hydrate_row(*store_, *store_->find("Drive/x.psd"), options), EIO);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_FALSE(store_->find("Drive/x.psd")->hydrated);
}

TEST_F(ProviderStoreTest, AnInterruptedWaitStops) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x.psd\t5\tx.psd\n");
  HydrationOptions options;
  options.interrupted = [] { return true; };
  EXPECT_EQ(hydrate_row(*store_, *store_->find("Drive/x.psd"), options), EINTR);
}

TEST_F(ProviderStoreTest, AStaleOrHalfWrittenCacheFileDoesNotServe) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t5\tx\t0\t\"e2\"\nD\tI2\tDrive\\y\t5\ty\t0\t\n"
                                   "D\tI3\tDrive\\z\t5\tz\t0\t\n");
  cache("D", "I1", "x", "hello", R"({"etag":"\"e1\"","size":5})");  // an older ETag
  cache("D", "I2", "y", "hel", R"({"etag":null,"size":5})");        // not all there yet
  cache("D", "I3", "z", "hel", std::nullopt);                         // no record, other size
  for (const char* p : {"Drive/x", "Drive/y", "Drive/z"}) {
    EXPECT_FALSE(serving_cache_file(folders_, *store_->find(p))) << p;
  }
}

// A placeholder whose server copy is known by no ETag (a listing after a save of ours
// named none) is never served the cache's bytes from before that save: not at another
// size, not at the same size (the copy it left, whose ETag it keeps). A copy fetched
// under another ETag at its size serves it, and a server that gives no ETags at all
// still serves (none for none).
TEST_F(ProviderStoreTest, APlaceholderNamingNoEtagIsNeverServedTheCopyItLeft) {
  const std::string others = "D\tI2\tDrive\\y\t5\ty\t0\t\nD\tI3\tDrive\\z\t5\tz\t0\t\n";
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t7\tx\t0\t\"e1\"\nD\tI4\tDrive\\w\t7\tw\t0\t\"e1\"\n" + others);
  cache("D", "I1", "x", "start 0", R"({"etag":"\"e1\"","size":7})");
  cache("D", "I4", "w", "start 4", R"({"etag":"\"e1\"","size":7})");
  cache("D", "I2", "y", "hello", R"({"etag":null,"size":5})");
  cache("D", "I3", "z", "hello", R"({"etag":"\"e1\"","size":5})");
  EXPECT_TRUE(serving_cache_file(folders_, *store_->find("Drive/y")));
  EXPECT_TRUE(serving_cache_file(folders_, *store_->find("Drive/z")));
  // Saved through the mount (the content its own file, the cache's bytes left as they
  // were), sent by the queue; the listing after it names no ETag.
  const auto save = [&](const char* path, const std::string& bytes) {
    auto row = store_->find(path);
    ASSERT_EQ(hydrate_row(*store_, *row, {}), 0);
    fs::remove(store_->content_path(row->id));
    testing::put(store_->content_path(row->id), bytes);
    store_->set_hydrated(row->id, bytes.size(), "\"e1\"");
  };
  save("Drive/x", "the second save");
  save("Drive/w", "saved 4");  // the same size as before
  ASSERT_EQ(testing::slurp(folders_.cache / "D" / "I1" / "x"), "start 0");
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t15\tx\t0\t\nD\tI4\tDrive\\w\t7\tw\t0\t\n" + others);
  for (const char* path : {"Drive/x", "Drive/w"}) {
    auto row = store_->find(path);
    ASSERT_FALSE(row->hydrated) << path;
    EXPECT_FALSE(serving_cache_file(folders_, *row)) << path;
  }
  HydrationOptions options;
  options.wait = std::chrono::milliseconds(200);
  EXPECT_EQ(hydrate_row(*store_, *store_->find("Drive/x"), options), EIO);
  EXPECT_EQ(inbox().size(), 1u);  // the queue is asked for the server's copy
  EXPECT_EQ(store_->find("Drive/x")->size, 15u);
  // The queue's fetch of the server's copy serves it.
  cache("D", "I4", "w", "saved 4", R"({"etag":"\"e2\"","size":7})");
  EXPECT_TRUE(serving_cache_file(folders_, *store_->find("Drive/w")));
}

// A cache file whose bytes its record names unsynced in another boot may have been cut
// by a crash: it never serves (the open asks for it again); unsynced in the running
// boot it serves (the page cache holds it whole), and so does one recorded synced. A
// record cut short serves nothing either.
TEST_F(ProviderStoreTest, BytesUnsyncedBeforeARestartAreFetchedAgain) {
  const std::string boot = current_boot_id();
  ASSERT_FALSE(boot.empty());
  seed_from_manifest_text(*store_,
                          "D\tI1\tDrive\\a\t5\ta\t0\t\"e1\"\nD\tI2\tDrive\\b\t5\tb\t0\t\"e1\"\n"
                          "D\tI3\tDrive\\c\t5\tc\t0\t\"e1\"\nD\tI4\tDrive\\d\t5\td\t0\t\"e1\"\n");
  cache("D", "I1", "a", std::string(5, '\0'), R"({"etag":"\"e1\"","size":5,"unsyncedBoot":"an-earlier-boot"})");
  cache("D", "I2", "b", "hello", R"({"etag":"\"e1\"","size":5,"unsyncedBoot":")" + boot + R"("})");
  cache("D", "I3", "c", "hello", R"({"etag":"\"e1\"","size":5})");
  cache("D", "I4", "d", "hello", R"({"etag":"\"e1)");  // cut short by a crash
  EXPECT_FALSE(serving_cache_file(folders_, *store_->find("Drive/a")));
  EXPECT_FALSE(serving_cache_file(folders_, *store_->find("Drive/d")));
  ASSERT_TRUE(serving_cache_file(folders_, *store_->find("Drive/b")));
  ASSERT_TRUE(serving_cache_file(folders_, *store_->find("Drive/c")));

  HydrationOptions options;
  options.wait = std::chrono::milliseconds(200);
  EXPECT_EQ(hydrate_row(*store_, *store_->find("Drive/a"), options), EIO);
  ASSERT_EQ(inbox().size(), 1u);  // asked again
  EXPECT_FALSE(store_->find("Drive/a")->hydrated);

  ASSERT_EQ(hydrate_row(*store_, *store_->find("Drive/b"), {}), 0);
  EXPECT_EQ(store_->find("Drive/b")->content_boot, boot);  // linked bytes not yet on the disk
  ASSERT_EQ(hydrate_row(*store_, *store_->find("Drive/c"), {}), 0);
  EXPECT_EQ(store_->find("Drive/c")->content_boot, std::nullopt);
  EXPECT_EQ(testing::slurp(store_->content_path(store_->find("Drive/b")->id)), "hello");
}

// A content linked from unsynced bytes, met after a restart: kept once the cache
// records the bytes synced and is still that file; dropped (fetched again on open)
// while the cache still says unsynced, or when the cache file is another one now.
TEST_F(ProviderStoreTest, AContentUnsyncedBeforeARestartIsKeptOnlyWhenItsCacheSynced) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\a\t5\ta\t0\t\"e1\"\nD\tI2\tDrive\\b\t5\tb\t0\t\"e1\"\n"
                                   "D\tI3\tDrive\\c\t5\tc\t0\t\"e1\"\n");
  const std::string unsynced_here = R"({"etag":"\"e1\"","size":5,"unsyncedBoot":")" + current_boot_id() + R"("})";
  for (const char* name : {"a", "b", "c"}) {
    cache("D", std::string("I") + static_cast<char>('1' + (name[0] - 'a')), name, "hello", unsynced_here);
    ASSERT_EQ(hydrate_row(*store_, *store_->find(std::string("Drive/") + name), {}), 0);
  }
  // Each row as a later boot finds it: hydrated by an earlier one.
  auto earlier = [&](const char* path) {
    StoreRow row = *store_->find(path);
    store_->set_hydrated(row.id, row.size, row.hydrated_etag, std::string("an-earlier-boot"));
    return *store_->find(path);
  };
  EXPECT_TRUE(keep_content_across_boots(*store_, *store_->find("Drive/a")));  // this boot: kept as is

  ASSERT_TRUE(write_file_atomic_at(folders_.cache / "D/I1/.a.meta", R"({"etag":"\"e1\"","size":5})").ok());
  EXPECT_TRUE(keep_content_across_boots(*store_, earlier("Drive/a")));
  EXPECT_TRUE(store_->find("Drive/a")->hydrated);
  EXPECT_EQ(store_->find("Drive/a")->content_boot, std::nullopt);

  const StoreRow b = earlier("Drive/b");  // the cache never recorded its sync
  EXPECT_FALSE(keep_content_across_boots(*store_, b));
  EXPECT_FALSE(store_->find("Drive/b")->hydrated);
  EXPECT_FALSE(fs::exists(store_->content_path(b.id)));

  // Synced, but another file than the one the content was linked from.
  fs::remove(folders_.cache / "D/I3/c");
  testing::put(folders_.cache / "D/I3/c", "hello");
  ASSERT_TRUE(write_file_atomic_at(folders_.cache / "D/I3/.c.meta", R"({"etag":"\"e1\"","size":5})").ok());
  EXPECT_FALSE(keep_content_across_boots(*store_, earlier("Drive/c")));
  EXPECT_FALSE(store_->find("Drive/c")->hydrated);
}

TEST_F(ProviderStoreTest, AReadErrorWhileStoringIsEioWithNothingStored) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t5\tx\n");
  cache("D", "I1", "x", "hello", std::nullopt);
  HydrationOptions options;
  options.hooks.refuse_link = [] { return true; };
  options.hooks.pread = [](int, void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  auto row = store_->find("Drive/x");
  EXPECT_EQ(hydrate_row(*store_, *row, options), EIO);
  EXPECT_FALSE(store_->find("Drive/x")->hydrated);
  EXPECT_TRUE(fs::is_empty(folders_.content));
}

TEST_F(ProviderStoreTest, ACopiedContentIsWhole) {
  seed_from_manifest_text(*store_, "D\tI1\tDrive\\x\t5\tx\n");
  cache("D", "I1", "x", "hello", std::nullopt);
  HydrationOptions options;
  options.hooks.refuse_link = [] { return true; };
  auto row = store_->find("Drive/x");
  ASSERT_EQ(hydrate_row(*store_, *row, options), 0);
  EXPECT_EQ(testing::inode_of(store_->content_path(row->id)) == testing::inode_of(folders_.cache / "D/I1/x"), false);
  EXPECT_EQ(testing::slurp(store_->content_path(row->id)), "hello");
}

TEST_F(ProviderStoreTest, RegistrationIsPrivateAndNamesTheUser) {
  ASSERT_TRUE(register_sync_root(folders_));
  struct stat st {};
  ASSERT_EQ(::stat(folders_.registration.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat store_st {};
  ASSERT_EQ(::stat(folders_.store.c_str(), &store_st), 0);
  EXPECT_EQ(store_st.st_mode & 0777, 0700u);
  const nlohmann::json doc = nlohmann::json::parse(testing::slurp(folders_.registration));
  EXPECT_EQ(doc["syncRootIdentity"], "KELVOCloudFiles!" + std::to_string(::getuid()) + "!kelvon");
  EXPECT_EQ(doc["providerId"], std::string(kProviderId));
  EXPECT_TRUE(is_registered(folders_));
  EXPECT_TRUE(unregister_sync_root(folders_));
  EXPECT_FALSE(is_registered(folders_));
  EXPECT_TRUE(unregister_sync_root(folders_));  // already absent
}

TEST(ProviderPaths, RecordsCarryTheDriveRelativePath) {
  EXPECT_EQ(drive_relative_path("Drive/A/x.psd"), "A/x.psd");
  EXPECT_EQ(drive_relative_path("Drive"), "Drive");
}

}  // namespace
}  // namespace kelvo::cloud_files_provider
