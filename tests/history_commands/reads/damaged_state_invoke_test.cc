// Damaged state files met by the commands through kelvo-invoke, each call a process
// of its own on one data folder: a file's history document cut short, the history
// index overwritten with junk, the timeline archive with junk over pages in its middle.
// Each is set aside with its bytes, rebuilt from what the stores and documents hold,
// and said (the protection summary, the activity log, the rebuild's events).
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "base/record_kit/record_io.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/index/history_index_file.h"
#include "history/records/history_damage_notice.h"
#include "history/records/local_history_document.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Runs each command in a fresh process whose XDG and home folders all lie in one temporary folder,
// so the only thing passed from call to call is what lies on disk. The tests seed state through
// commands or by writing documents directly, overwrite one file, and then let an ordinary reading
// command meet the damage. Helpers that go through a command show what a user would be told, while
// those that open files in the test process show what was really left on disk. The command has to
// run first, because the repair happens inside it.
class DamagedStateInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_.path() / "run"); }

  testing::ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    return testing::run_process(
        {KELVO_INVOKE_PATH, name, args.dump()},
        {"XDG_DATA_HOME=" + (home_.path() / "data").string(), "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
         "XDG_RUNTIME_DIR=" + (home_.path() / "run").string(), "HOME=" + home_.path().string(),
         "KELVO_INVOKE_MEMORY_KEYRING=1", "TZ=UTC"},
        home_.path());
  }
  // A failed command records a test failure and yields null JSON instead of parsing its output. A
  // caller that turns a field of that null into a string, as `add_local_drive` does, then ends
  // with a JSON type error.
  nlohmann::json reply(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << " " << args.dump() << ": " << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }

  // Must name the same folder the commands derive from XDG_DATA_HOME, since the tests read and
  // damage files there directly.
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  // The non-ASCII folder name sends multi-byte UTF-8 through the command arguments and the stored
  // mount path.
  fs::path work() const { return home_.path() / "작업"; }
  // The result is dereferenced unchecked, so `rel` has to be a path that resolves under the data
  // root.
  fs::path data_file(std::string_view rel) const { return *resolve_data_path(data_root(), rel); }

  std::string add_local_drive() {
    fs::create_directories(work());
    return reply("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"}, {"localMountPath", work().string()}}}})
        ["id"];
  }
  // Saves `content` as the working file `name` and records a checkpoint of it.
  std::string checkpoint(const std::string& drive, const std::string& name, const std::string& content) {
    // The working file has to be in the drive's folder before the command runs, because the
    // command is given only its name.
    testing::put(work() / name, content);
    return reply("history_create_user_checkpoint", {{"driveId", drive}, {"fileName", name}})["id"];
  }
  // The History page's view of the file (near-duplicates folded): its versions' sizes by
  // id, none of them a catalogue stub.
  std::map<std::string, uint64_t> shown_sizes(const std::string& drive, const std::string& name) {
    nlohmann::json shown = reply("get_local_history", {{"driveId", drive}, {"fileName", name}});
    std::map<std::string, uint64_t> sizes;
    for (const auto& v : shown["history"]["versions"]) {
      EXPECT_NE(v.value("source", ""), "catalog_stub");
      // A version that was not listed is absent from the map, so a test that indexes by its id
      // reads 0 and fails on the size.
      sizes[v["id"].get<std::string>()] = v["sizeBytes"].get<uint64_t>();
    }
    return sizes;
  }
  // The version ids the file's stored history document holds.
  std::set<std::string> stored_version_ids(const std::string& drive, const std::string& name) {
    std::set<std::string> ids;
    // Loads in the test process rather than through a command, so it sees the document exactly as
    // the last command left it.
    auto doc = history::local_history_load(data_root(), drive, name);
    EXPECT_TRUE(doc.ok());
    if (doc.ok()) {
      for (const auto& v : doc->versions) ids.insert(v.id);
    }
    return ids;
  }
  std::set<std::string> recent_file_names() {
    std::set<std::string> names;
    for (const auto& item : reply("history_list_recent_files", {{"limit", 100}})) names.insert(item["fileName"]);
    return names;
  }
  // The files beside `file` whose name begins with its own and `.corrupt.`.
  static std::vector<fs::path> kept_aside(const fs::path& file) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      // The file itself never matches, because the prefix asked for is longer than its name.
      if (entry.path().filename().string().starts_with(file.filename().string() + ".corrupt.")) kept.push_back(entry.path());
    }
    return kept;
  }

  testing::TempFolder home_;
};

TEST_F(DamagedStateInvokeTest, ACutShortHistoryDocumentIsRebuiltFromTheStoresAndTheNextCheckpointRecords) {
  const std::string drive = add_local_drive();
  reply("mount_drive", {{"id", drive}});  // protected: "safe" needs a folder protected
  const std::string first = checkpoint(drive, "cover.txt", "one");
  const std::string second = checkpoint(drive, "cover.txt", "two two");
  const fs::path document = data_file(history::local_history_rel_path(drive, "cover.txt"));
  // The document has to be longer than 300 bytes for this to cut anything. The prefix is kept so
  // that the file set aside can be compared with it byte for byte.
  const std::string cut = testing::slurp(document).substr(0, 300);
  testing::put(document, cut);

  // This is the first command after the damage, so it does the rebuild. The direct load on the
  // next line depends on it having run. The size 7 is the length of "two two".
  EXPECT_EQ(shown_sizes(drive, "cover.txt")[second], 7u) << "the stored version, not a stub";
  EXPECT_EQ(stored_version_ids(drive, "cover.txt"), (std::set<std::string>{first, second}));
  ASSERT_EQ(kept_aside(document).size(), 1u);
  EXPECT_EQ(testing::slurp(kept_aside(document)[0]), cut);
  // The rebuild alone does not clear the warning: the level stays "risky" until the checkpoint
  // below has been recorded.
  nlohmann::json status = reply("history_get_safety_status");
  EXPECT_EQ(status["level"], "risky");
  EXPECT_EQ(status["subtitle"], std::string(history::kDamagedHistorySubtitle));

  const std::string third = checkpoint(drive, "cover.txt", "three three three");
  // "three three three" is 5 + 1 + 5 + 1 + 5 = 17 bytes.
  EXPECT_EQ(shown_sizes(drive, "cover.txt")[third], 17u);
  EXPECT_EQ(stored_version_ids(drive, "cover.txt"), (std::set<std::string>{first, second, third}));
  EXPECT_EQ(reply("history_get_safety_status")["level"], "safe");
  // Still one file: the later commands found a readable document and set nothing more aside.
  EXPECT_EQ(kept_aside(document).size(), 1u);
}

TEST_F(DamagedStateInvokeTest, AJunkIndexGivesTheRecentFilesBackOnTheNextListingAndAfterTheRebuild) {
  const std::string drive = add_local_drive();
  checkpoint(drive, "a.txt", "a");
  checkpoint(drive, "b.txt", "b");
  const fs::path index = data_file(history::kHistoryIndexRel);
  testing::put(index, "garbage{{{ not an index");

  EXPECT_EQ(recent_file_names(), (std::set<std::string>{"a.txt", "b.txt"}));
  ASSERT_EQ(kept_aside(index).size(), 1u);
  EXPECT_EQ(testing::slurp(kept_aside(index)[0]), "garbage{{{ not an index");

  // An index that lost its items without a trace beside it comes back with the rebuild.
  for (const fs::path& kept : kept_aside(index)) fs::remove(kept);
  // A well-formed index without items is not damage, so the listing below stays empty until the
  // explicit rebuild fills it from the documents.
  testing::put(index, kit::to_json_pretty(history::history_index_default(1)));
  EXPECT_TRUE(recent_file_names().empty());
  reply("archive_catalog_rebuild");
  EXPECT_EQ(recent_file_names(), (std::set<std::string>{"a.txt", "b.txt"}));
}

// The documents are written straight to disk for a drive that is never registered, so the rebuild
// has nothing but them to work from. Forty files with five versions each give the 40 and 200
// expected in the progress event.
TEST_F(DamagedStateInvokeTest, JunkOverTheArchivesMiddlePagesIsRebuiltOnceWithItsEventsAndActivity) {
  std::set<std::string> names;
  for (int f = 0; f < 40; ++f) {
    history::LocalHistory doc = history::new_local_history("d1", "report-" + std::to_string(f) + ".psd");
    for (int v = 0; v < 5; ++v) {
      history::LocalHistoryVersion version;
      version.id = "v" + std::to_string(f) + "_" + std::to_string(v);
      // Files lie a second apart and their versions a millisecond apart, so no two versions share
      // a time: file 3, version 2 gets the base plus 3002.
      version.timestamp_ms = 1741503600000 + static_cast<uint64_t>(f * 1000 + v);
      version.reason = "saved";
      // The long notes are there to grow the archive past the six pages asserted below.
      version.note = std::string(300, static_cast<char>('a' + v));
      doc.versions.push_back(version);
    }
    names.insert(doc.file_name);
    testing::put(data_file(history::local_history_rel_path(doc.drive_id, doc.file_name)), kit::to_json_pretty(doc));
  }
  reply("archive_catalog_rebuild");
  const fs::path db = data_file("Metadata/timeline_archive.db");
  std::string bytes = testing::slurp(db);
  // An SQLite header holds the page size at offset 16 as two big-endian bytes, so 0x10 0x00 gives
  // 4096. The unsigned casts keep a byte of 0x80 or more from turning negative.
  const size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  ASSERT_GT(bytes.size(), 6 * page);
  {
    // Opening for both reading and writing keeps the existing contents, where writing alone would
    // truncate the file. The enclosing block closes the stream, so the junk is on disk before the
    // next process starts.
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    // Starting after two pages and stopping one page before the end leaves the header intact: in a
    // ten-page file, pages 3 to 9 are overwritten.
    std::string junk(bytes.size() - 3 * page, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 37 + 11) % 251);
    file.seekp(static_cast<std::streamoff>(2 * page));
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  // Calls `invoke` rather than `reply` because the rebuild's event is read from the error stream.
  auto run = invoke("search_history_files", {{"query", "report"}, {"limit", 80}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::set<std::string> found;
  nlohmann::json hits = nlohmann::json::parse(run.out);
  // The search that meets the damage must itself return all forty names, not a partial answer to
  // be completed by a later call.
  EXPECT_FALSE(hits.contains("partial"));
  for (const auto& hit : hits["hits"]) found.insert(hit["fileName"]);
  EXPECT_EQ(found, names);
  EXPECT_NE(run.err.find("event archive:rebuild-progress {\"afterDamage\":true,\"done\":true,\"filesScanned\":40,"
                         "\"versionsIndexed\":200}"),
            std::string::npos)
      << run.err;
  ASSERT_EQ(kept_aside(db).size(), 1u);

  // A second search in a new process finds the rebuilt archive, so neither the activity entry nor
  // the file set aside may appear twice.
  reply("search_history_files", {{"query", "report"}});
  size_t repairs = 0;
  for (const auto& entry : reply("activity_list", {{"limit", 100}})) {
    if (entry["kind"] == "archive.rebuilt_after_damage") ++repairs;
  }
  EXPECT_EQ(repairs, 1u);
  EXPECT_EQ(kept_aside(db).size(), 1u);
}

}  // namespace
}  // namespace kelvo
