// Names a designer's Linux folder can hold side by side (a composed and a decomposed
// form of one word, a backslash beside a folder, a trailing space, a literal "%FF",
// bytes that are not UTF-8, a leading dash, 255 bytes of Korean): each is captured,
// listed and restored as a file of its own, through kelvo-invoke, each call a process
// of its own. And the histories earlier builds filed under a merged key move to their
// files' own keys at the next start, once, also after a kill.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "core/app_state.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_key.h"
#include "support/commands_fixture.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"
#include "watch/file_key_migration.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNfc = "caf\xC3\xA9.txt";
const std::string kNfd = "cafe\xCC\x81.txt";

std::string korean_255_bytes() {
  std::string out;
  for (int i = 0; i < 83; ++i) out += "\xEA\xB0\x80";  // 가, three bytes each
  return out + "ab.psd";
}

class DistinctNamesTest : public ::testing::Test {
 protected:
  testing::ProcessRun invoke(const std::string& name, const json& args) {
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()},
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "XDG_RUNTIME_DIR=" + (home_.path() / "run").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                home_.path());
  }
  json ok(const std::string& name, const json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << " " << args.dump() << ": " << run.err;
    return run.exit_code == 0 ? json::parse(run.out) : json();
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path drive_folder() const { return home_.path() / "Studio"; }
  static std::string key(const std::string& disk_name) { return history::disk_name_file_key(disk_name); }

  // Writes the working file and records it through the checkpoint command; its id.
  std::string checkpoint(const std::string& disk_name, const std::string& content) {
    testing::put(drive_folder() / disk_name, content);
    json item = ok("history_create_user_checkpoint", {{"driveId", "studio"}, {"fileName", key(disk_name)}});
    EXPECT_EQ(item.value("fileName", ""), key(disk_name));
    return item.value("id", "");
  }
  std::vector<std::string> version_ids(const std::string& file_key) {
    json reply = ok("get_local_history", {{"driveId", "studio"}, {"fileName", file_key}});
    std::vector<std::string> ids;
    if (reply.is_object() && reply["history"].is_object())
      for (const auto& v : reply["history"]["versions"]) ids.push_back(v.value("id", ""));
    return ids;
  }
  void restore(const std::string& file_key, const std::string& version_id) {
    ok("restore_local_history_version",
       {{"driveId", "studio"}, {"fileName", file_key}, {"versionId", version_id}, {"mode", "overwrite"}});
  }

  void SetUp() override {
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    fs::create_directories(drive_folder());
    ASSERT_EQ(invoke("get_history_folder_status", json::object()).exit_code, 0);  // the data folder
    ASSERT_TRUE(
        testing::register_only_drive(data_root(), testing::mounted_local_drive("studio", "Studio", drive_folder())));
  }

  testing::TempFolder home_;
};

// Every hostile name beside its look-alike: captured twice, listed, each restored to
// its first content while every other file keeps its own.
TEST_F(DistinctNamesTest, EachHostileNameIsCapturedListedAndRestoredToItsOwnFile) {
  fs::create_directories(drive_folder() / "a");
  const std::vector<std::string> names = {
      kNfc, kNfd,                                   // composed and decomposed
      "a\\b.txt", "a/b.txt",                         // a backslash beside a folder
      "brief.txt", "brief.txt ",                     // a trailing space
      "bad%FF.txt", "bad\xFF.txt", "bad%25FF.txt",   // a literal escape, invalid bytes
      "-rf.txt", "--help",                           // leading dashes
      korean_255_bytes(),
  };
  std::map<std::string, std::string> first, now;
  for (const std::string& name : names) {
    first[name] = checkpoint(name, "first of [" + name + "]");
    ASSERT_FALSE(first[name].empty()) << name;
  }
  for (const std::string& name : names) {
    checkpoint(name, "second of [" + name + "]");
    now[name] = "second of [" + name + "]";
  }
  // Listed: each key once in the recent files, and each history holds its two versions.
  json recent = ok("history_list_recent_files", {{"limit", 200}});
  std::map<std::string, int> listed;
  for (const auto& row : recent) listed[row.value("fileName", "")]++;
  for (const std::string& name : names) {
    SCOPED_TRACE(key(name));
    EXPECT_GE(listed[key(name)], 1);
    const auto ids = version_ids(key(name));
    EXPECT_EQ(ids.size(), 2u);
  }
  // Restored one at a time: only that file changes.
  for (const std::string& name : names) {
    SCOPED_TRACE(key(name));
    restore(key(name), first[name]);
    now[name] = "first of [" + name + "]";
    for (const std::string& other : names) EXPECT_EQ(testing::slurp(drive_folder() / other), now[other]) << other;
  }
}

// A data root an earlier build made: the decomposed name's and the backslashed name's
// histories filed under the composed name's and the slashed name's keys.
TEST_F(DistinctNamesTest, HistoriesUnderAMergedKeyMoveToTheirFilesOwnKeysAndEveryVersionStaysReadable) {
  fs::create_directories(drive_folder() / "a");
  // What the older rule filed: the key it gave the name, the name on the disk, and a
  // file whose new key already has a history of its own (kept where it is).
  struct Row {
    std::string old_name;  // the name the old key is the own name of
    std::string disk_name; // the file as it is on the disk
  };
  const std::vector<Row> rows = {{kNfc, kNfd}, {"a/b.txt", "a\\b.txt"}};
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> versions;  // disk name -> (id, content)
  for (const Row& row : rows) {
    for (int i = 0; i < 3; ++i) {
      const std::string content = "version " + std::to_string(i) + " of " + row.disk_name;
      versions[row.disk_name].push_back({checkpoint(row.old_name, content), content});
    }
  }
  // A taken key: "taken\xCC\x81" has a history of its own, the older rule's composed
  // form one too, and only the decomposed file is on the disk.
  const std::string taken_nfc = "tak\xC3\xA9.txt", taken_nfd = "take\xCC\x81.txt";
  const std::string composed_id = checkpoint(taken_nfc, "composed");
  const std::string decomposed_id = checkpoint(taken_nfd, "decomposed");
  // The disk as the older build saw it (renamed only now, so no capture above takes
  // a new name for a rename of a history whose file went away).
  for (const Row& row : rows) fs::rename(drive_folder() / row.old_name, drive_folder() / row.disk_name);
  fs::remove(drive_folder() / taken_nfc);
  fs::remove(data_root() / watch::kFileKeyMigrationRel);

  // The next start moves them; a start after it finds the marker done.
  for (const Row& row : rows) {
    SCOPED_TRACE(key(row.disk_name));
    std::vector<std::string> ids = version_ids(key(row.disk_name));
    ASSERT_EQ(ids.size(), 3u) << testing::slurp(data_root() / "Logs/diagnostics.log") << ok("get_local_history", {{"driveId", "studio"}, {"fileName", key(row.old_name)}}).dump();
    EXPECT_TRUE(version_ids(key(row.old_name)).empty());
    for (const auto& [id, content] : versions[row.disk_name]) {
      restore(key(row.disk_name), id);
      EXPECT_EQ(testing::slurp(drive_folder() / row.disk_name), content);
    }
  }
  const json marker = json::parse(testing::slurp(data_root() / watch::kFileKeyMigrationRel));
  EXPECT_TRUE(marker.value("done", false)) << marker.dump();
  EXPECT_EQ(marker["moves"].size(), 3u) << marker.dump();
  // The taken one: both histories as they were.
  EXPECT_EQ(version_ids(key(taken_nfc)), std::vector<std::string>{composed_id});
  EXPECT_EQ(version_ids(key(taken_nfd)), std::vector<std::string>{decomposed_id});
}

// A kill at any step of the migration: the next run finishes it, no history is lost or
// split. A step is cut as a kill would (the run stops after a marker write), and the
// one moment inside a move (the folder renamed, its document not yet rewritten) is
// made by hand.
class FileKeyMigrationKillTest : public testing::CommandsTest {
 protected:
  FileKeyMigrationKillTest() {
    fs::create_directories(folder_.path() / "a");
    drive_ = ok("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "local"},
                                            {"localMountPath", folder_.path().string()}}}})["id"];
  }
  // Two histories as the older build filed them: captured under the older key, then
  // the disk as that build saw it.
  void old_histories() {
    for (const auto& [old_name, disk_name] : kRenamed) {
      for (int i = 0; i < 2; ++i) {
        testing::put(folder_.path() / old_name, old_name + " " + std::to_string(i));
        ok("history_create_user_checkpoint", {{"driveId", drive_}, {"fileName", old_name}});
      }
    }
    for (const auto& [old_name, disk_name] : kRenamed) fs::rename(folder_.path() / old_name, folder_.path() / disk_name);
  }
  const std::vector<std::pair<std::string, std::string>> kRenamed = {{kNfc, kNfd}, {"a/b.txt", "a\\b.txt"}};
  size_t versions_of(const std::string& name) {
    auto doc = history::local_history_load(env_.state->root, drive_, history::disk_name_file_key(name));
    return doc.ok() ? doc->versions.size() : 0;
  }
  testing::TempFolder folder_;
  std::string drive_;
};

TEST_F(FileKeyMigrationKillTest, AKilledMigrationIsResumedAndLosesNoHistory) {
  for (size_t stop_at : {size_t{0}, size_t{1}, size_t{99}}) {
    SCOPED_TRACE(stop_at);
    for (const auto& entry : fs::directory_iterator(folder_.path()))
      if (entry.path().filename() != ".kelvo") fs::remove_all(entry.path());
    fs::create_directories(folder_.path() / "a");
    fs::remove_all(env_.state->root / "History");
    old_histories();
    fs::remove(env_.state->root / watch::kFileKeyMigrationRel);
    auto cut = watch::migrate_file_keys(*env_.state, [&](size_t done) { return done < stop_at; });
    ASSERT_TRUE(cut.ok());
    if (stop_at == 99) {
      // Inside a move: the decomposed name's folder made by the rename, its document
      // still naming the composed key, the marker still saying the move is pending.
      auto marker = json::parse(testing::slurp(env_.state->root / watch::kFileKeyMigrationRel));
      marker["done"] = false;
      for (auto& m : marker["moves"]) m["done"] = false;
      testing::put(env_.state->root / watch::kFileKeyMigrationRel, marker.dump());
      // Undo the move of the decomposed name by hand, then do only its folder's rename.
      const fs::path nfd_dir = env_.state->root / history::local_history_dir_rel_path(drive_, kNfd);
      const fs::path nfc_dir = env_.state->root / history::local_history_dir_rel_path(drive_, kNfc);
      auto moved = history::local_history_read_abs(nfd_dir / "history.json");
      ASSERT_TRUE(moved.ok());
      // Put the file's document back as the older build wrote it, in the new folder.
      std::string text = testing::slurp(nfd_dir / "history.json");
      const json doc = json::parse(text);
      json back = doc;
      back["fileName"] = kNfc;
      const std::string nfd_seg = nfd_dir.filename().string(), nfc_seg = nfc_dir.filename().string();
      std::string dumped = back.dump();
      for (size_t at = dumped.find(nfd_seg); at != std::string::npos; at = dumped.find(nfd_seg, at + nfc_seg.size()))
        dumped.replace(at, nfd_seg.size(), nfc_seg);
      testing::put(nfd_dir / "history.json", dumped);
      ASSERT_FALSE(fs::exists(nfc_dir));
    }
    auto resumed = watch::migrate_file_keys(*env_.state);
    ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(versions_of(kNfd), 2u);
    EXPECT_EQ(versions_of("a\\b.txt"), 2u);
    EXPECT_EQ(versions_of(kNfc), 0u);
    EXPECT_EQ(versions_of("a/b.txt"), 0u);
    // Every version's content still reads.
    for (const std::string& name : {kNfd, std::string("a\\b.txt")}) {
      auto doc = history::local_history_load(env_.state->root, drive_, history::disk_name_file_key(name));
      ASSERT_TRUE(doc.ok());
      for (const auto& v : doc->versions) {
        json restored = ok("restore_local_history_version", {{"driveId", drive_},
                                                             {"fileName", history::disk_name_file_key(name)},
                                                             {"versionId", v.id},
                                                             {"mode", "overwrite"}});
        EXPECT_TRUE(testing::slurp(folder_.path() / name).ends_with(" 0") ||
                    testing::slurp(folder_.path() / name).ends_with(" 1"));
      }
    }
    auto again = watch::migrate_file_keys(*env_.state);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->already_done);
  }
}

}  // namespace
}  // namespace kelvo
