// The seed manifest: its lines, the drives' folders, and its replacement as a whole.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_files/queue_test_support.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/seed_manifest.h"

namespace kelvo::cloud_files {
namespace {

using testing::QueueRoots;

// Writes item stores as JSON under Metadata/Items, runs the manifest writer over them and compares
// the resulting text byte for byte. The manifest is one "#queue" progress line followed by one
// tab-separated line for each item, with the drive's folder name at the head of the item's path.
// The fixture splits these two parts, so most tests look at item lines alone while the last one
// checks the progress line. Since the writer reads the mark of the manifest it replaces, the order
// of writes within a test matters.
constexpr const char* kManifestRoot = "NSFileProviderRootContainerItemIdentifier";

// The arguments are pasted into the JSON unescaped: a caller writes its own escapes, and `rest`
// must be empty or begin with a comma.
std::string manifest_record(std::string id, std::string name, std::string rest) {
  return "\"" + id + "\":{\"itemId\":\"" + id + "\",\"parentId\":\"" + kManifestRoot + "\",\"name\":\"" + name + "\"" + rest +
         "}";
}

class SeedManifestTest : public ::testing::Test {
 protected:
  // The file's stem is the drive id that the item lines carry; `members` are records already
  // joined by commas.
  void store(const std::string& drive, const std::string& members) {
    testing::put(roots_.root() / "Metadata" / "Items" / (drive + ".json"), "{" + members + "}");
  }
  std::string manifest() const { return testing::slurp(seed_manifest_path(roots_.cf_root())); }
  // The item lines, after the queue's progress mark the manifest begins with.
  std::string items() const {
    const std::string text = manifest();
    EXPECT_TRUE(queue_progress_of_manifest(text)) << text;
    const size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(end + 1);
  }
  // Returns the number of item lines, without the progress line. 0 means either no items or a
  // write given up, so tests that care compare the manifest too.
  uint64_t write() { return cloud_files_write_seed_manifest(roots_.root(), roots_.cf_root()); }
  QueueRoots roots_;
};

TEST(DriveFolderName, Table) {
  EXPECT_EQ(drive_folder_name("  Design  "), "Design");
  EXPECT_EQ(drive_folder_name("a/b:c|d"), "a_b_c_d");
  // Only the question mark is replaced; the multi-byte letter before it stays whole.
  EXPECT_EQ(drive_folder_name("왜?"), "왜_");
  EXPECT_EQ(drive_folder_name(" \t"), "drive");
  EXPECT_EQ(drive_folder_name(""), "drive");
  EXPECT_EQ(drive_folder_name("."), "_");
  // Trimming comes before the dot check, so the padded ".." is caught as well.
  EXPECT_EQ(drive_folder_name(" .. "), "_");
  EXPECT_EQ(drive_folder_name("\"*<>\\"), "_____");
}

TEST_F(SeedManifestTest, NoItemsFolderGivesAnEmptyFile) {
  EXPECT_EQ(write(), 0u);
  EXPECT_TRUE(std::filesystem::exists(seed_manifest_path(roots_.cf_root())));
  EXPECT_EQ(items(), "");
}

TEST_F(SeedManifestTest, TheLinesOfOneDrive) {
  roots_.register_drives({testing::queue_webdav_drive("drive_webdav_1", "Design")});
  // Nine records give five lines. Items e to h are left out: a slash in the name, a tab in the
  // name, the name "..", and a ".." inside the path.
  store("drive_webdav_1",
        manifest_record("item_a", "final.psd", ",\"isDir\":false,\"path\":\"/Projects/Logo/final.psd/\",\"size\":42,\"etag\":\"\\\"e1\\\"\"") +
            "," + manifest_record("item_b", "final.psd", ",\"isDir\":false,\"path\":null") + "," +
            manifest_record("item_c", "slashes", ",\"isDir\":false,\"path\":\"///\"") + "," +
            manifest_record("item_d", "Folder", ",\"isDir\":true,\"path\":\"/Folder\",\"size\":99") + "," +
            manifest_record("item_e", "bad/name", ",\"isDir\":false") + "," + manifest_record("item_f", "tab\\there", ",\"isDir\":false") +
            "," + manifest_record("item_g", "..", ",\"isDir\":false") + "," +
            manifest_record("item_h", "ok.psd", ",\"isDir\":false,\"path\":\"/a/../ok.psd\"") + "," +
            manifest_record("item_i", "neg", ",\"isDir\":false,\"size\":-3"));
  testing::put(roots_.root() / "Metadata" / "Items" / "drive_webdav_2.JSON", "{}");
  EXPECT_EQ(write(), 5u);
  // Outer slashes are trimmed from a path. A null path falls back to the name (item_b), but one of
  // slashes alone becomes an empty path (item_c). A folder's size is written as 0 even where the
  // store says 99, while a file's -3 is passed on as it is.
  EXPECT_EQ(items(),
            "drive_webdav_1\titem_a\tDesign\\Projects\\Logo\\final.psd\t42\tfinal.psd\t0\t\"e1\"\n"
            "drive_webdav_1\titem_b\tDesign\\final.psd\t0\tfinal.psd\t0\t\n"
            "drive_webdav_1\titem_c\tDesign\\\t0\tslashes\t0\t\n"
            "drive_webdav_1\titem_d\tDesign\\Folder\t0\tFolder\t1\t\n"
            "drive_webdav_1\titem_i\tDesign\\neg\t-3\tneg\t0\t\n");
}

TEST_F(SeedManifestTest, TwoDrivesNeverShareAFolder) {
  // " Work " trims to the same folder name as the first drive's, so the second gets the tail of
  // its id added: "Work (22222222)". The fourth drive has a store but no registration, and its id
  // serves as the folder name.
  roots_.register_drives({testing::queue_webdav_drive("drive_webdav_11111111", "Work"),
                          testing::queue_webdav_drive("drive_webdav_22222222", " Work "),
                          testing::queue_webdav_drive("drive_webdav_3", "..")});
  store("drive_webdav_11111111", manifest_record("item_a", "a.psd", ",\"isDir\":false"));
  store("drive_webdav_22222222", manifest_record("item_b", "b.psd", ",\"isDir\":false"));
  store("drive_webdav_3", manifest_record("item_c", "c.psd", ",\"isDir\":false"));
  store("drive_webdav_4", manifest_record("item_d", "d.psd", ",\"isDir\":false"));
  EXPECT_EQ(write(), 4u);
  EXPECT_EQ(items(),
            "drive_webdav_11111111\titem_a\tWork\\a.psd\t0\ta.psd\t0\t\n"
            "drive_webdav_22222222\titem_b\tWork (22222222)\\b.psd\t0\tb.psd\t0\t\n"
            "drive_webdav_3\titem_c\t_\\c.psd\t0\tc.psd\t0\t\n"
            "drive_webdav_4\titem_d\tdrive_webdav_4\\d.psd\t0\td.psd\t0\t\n");
}

// The provider takes an item left out as deleted: a store that cannot be read is not
// written as a drive without items.
TEST_F(SeedManifestTest, AnUnreadableStoreLeavesTheManifestAsItWas) {
  roots_.register_drives({testing::queue_webdav_drive("drive_webdav_1", "Design"),
                          testing::queue_webdav_drive("drive_webdav_2", "Photos")});
  store("drive_webdav_1", manifest_record("item_a", "a.psd", ",\"isDir\":false"));
  store("drive_webdav_2", manifest_record("item_b", "b.jpg", ",\"isDir\":false"));
  ASSERT_EQ(write(), 2u);
  const std::string before = manifest();
  testing::put(roots_.root() / "Metadata" / "Items" / "drive_webdav_2.json", "{\"item_b\": [cut");
  // One unreadable store gives up the whole write, including the lines of the drive that could be
  // read.
  EXPECT_EQ(write(), 0u);
  EXPECT_EQ(manifest(), before);
}

TEST_F(SeedManifestTest, AReaderNeverSeesAPartialFile) {
  roots_.register_drives({testing::queue_webdav_drive("drive_webdav_1", "Design")});
  std::string members;
  for (int i = 0; i < 3000; ++i) {
    if (i) members += ",";
    members += manifest_record("item_" + std::to_string(10000 + i), "f" + std::to_string(i) + ".psd", ",\"isDir\":false");
  }
  store("drive_webdav_1", members);
  ASSERT_EQ(write(), 3000u);
  const std::string whole = manifest();
  // Declared before the thread, which holds it by reference, and atomic because both threads use
  // it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) write();
    done = true;
  });
  int reads = 0;
  // The second condition forces at least one read even if the writer finishes first.
  while (!done || reads == 0) {
    const std::string seen = manifest();
    // Each rewrite has the same content, so any difference is a partly written or absent file. A
    // fatal assertion here would return past the join and end the process with the thread still
    // joinable.
    EXPECT_EQ(seen, whole);
    ++reads;
    if (seen != whole) break;
  }
  writer.join();
}

TEST_F(SeedManifestTest, AtMostOneHundredThousandLines) {
  std::string members;
  // Ids run from item_1000000 to item_1100000, one more than the limit, so the last is the one
  // that must be missing.
  for (int i = 0; i < 100001; ++i) {
    if (i) members += ",";
    members += manifest_record("item_" + std::to_string(1000000 + i), "f", ",\"isDir\":false");
  }
  store("drive_webdav_1", members);
  EXPECT_EQ(write(), kSeedManifestMaxLines);
  const std::string text = items();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100000);
  EXPECT_EQ(text.find("item_1100000\t"), std::string::npos);
}

// The mark tells the provider how far the queue has carried out its records: the
// highest number it was given (the inbox's names, the pending list, the mark before),
// and the lowest change still waiting; downloads wait for nothing of the mount's.
TEST_F(SeedManifestTest, TheManifestBeginsWithTheQueuesProgress) {
  EXPECT_EQ(write(), 0u);
  EXPECT_EQ(manifest(), "#queue\t0\t\n");
  const std::filesystem::path inbox = queue_inbox_dir(roots_.cf_root());
  // The numbers come from the file names, as the contents are empty objects; the download's 400
  // counts towards the highest.
  testing::put(inbox / "delete-300-1-1.json", "{}");
  testing::put(inbox / "download-400-1-2.json", "{}");
  QueueEntry change;
  change.type = "modify";
  change.domain_id = "drive_webdav_1";
  change.item_id = "item_a";
  change.target_path = "a.txt";
  change.sequence = 200;
  QueueEntry download = change;
  download.type = "download";
  // Lower than the change's 200, yet the mark names 200 as the lowest waiting, because a download
  // is passed over.
  download.sequence = 100;
  ASSERT_TRUE(pending_queue_json_write(roots_.root(), {download, change}).ok());
  write();
  EXPECT_EQ(manifest(), "#queue\t400\t200\n");
  // Everything carried out: nothing waits, and the highest number stays.
  std::filesystem::remove_all(inbox);
  // With the inbox and the pending list empty, 400 can come only from the mark in the manifest
  // being replaced.
  ASSERT_TRUE(pending_queue_json_write(roots_.root(), {}).ok());
  write();
  EXPECT_EQ(manifest(), "#queue\t400\t\n");
  const auto mark = queue_progress_of_manifest(manifest());
  ASSERT_TRUE(mark);
  EXPECT_TRUE(mark->carried_out(400));
  EXPECT_FALSE(mark->carried_out(401));
  // A record is carried out when its number is at most the highest and below the lowest waiting:
  // with {400, 200}, 199 is done and 200 is not.
  EXPECT_FALSE((QueueProgressMark{400, 200}.carried_out(200)));
  EXPECT_TRUE((QueueProgressMark{400, 200}.carried_out(199)));
  EXPECT_FALSE(queue_progress_of_manifest("#queue\tx\t\n"));
  // A manifest that begins with an item line has no mark, which differs from a mark of 0.
  EXPECT_FALSE(queue_progress_of_manifest("D\tI\tDrive\\a\t1\ta\n"));
}

}  // namespace
}  // namespace kelvo::cloud_files
