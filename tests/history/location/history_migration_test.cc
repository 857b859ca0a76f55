// Moving the history to another folder and back, through the real dispatcher: the
// progress events, the refusals, a file that cannot be read mid-copy, a cancelled move,
// and removing from the previous folder only what was copied.
#include <sys/stat.h>

#include <map>
#include <set>
#include <stop_token>

#include <gtest/gtest.h>

#include "history/documents/file_lock_stripes.h"
#include "history/location/history_location_fixture.h"
#include "history/location/history_migration.h"
#include "history/location/history_migration_cleanup.h"
#include "history/location/history_migration_copy.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Every regular file under `root` by its path relative to `root`, with its bytes.
std::map<std::string, std::string> migration_tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> files;
  // The iterator below would throw on a missing folder. An absent tree and one without files
  // therefore both give an empty map, and tests that care which it is check the folder itself.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the link test is needed to leave out a link to a file.
    // Links to folders are not entered either, which is the iterator's default.
    if (!entry.is_symlink() && entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = slurp(entry.path());
    }
  }
  return files;
}

// `count` history-like files in nested folders, of varied sizes (one empty, one of
// 300 KiB with every byte value).
void migration_fill_history(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    std::string bytes;
    // Index 7 gets 307200 bytes and index 3 stays empty, each only if the count reaches it. The
    // padding of the others grows by 17 bytes per index, for example 85 for index 5, so a mix-up
    // between files shows in the bytes.
    if (i == 7) {
      for (int k = 0; k < 300 * 1024; ++k) bytes.push_back(char(k * 31 % 256));
    } else if (i != 3) {
      bytes = "{\"version\":" + std::to_string(i) + ",\"pad\":\"" + std::string(size_t(i) * 17, 'x') + "\"}";
    }
    // The drive number is the index modulo 4, so file 33 lies in drive_1 and file 9 too. Tests
    // that name a single file rely on this formula.
    put(root / "local" / ("drive_" + std::to_string(i % 4)) / ("file_" + std::to_string(i)) / "history.json", bytes);
  }
}

// Collects the filesDone value of every progress event. The result is sorted, so comparing it
// proves which counts were sent and how often, but not the order they came in.
std::vector<uint64_t> migration_progress_counts(const RecordedLocationEvents& events) {
  std::vector<uint64_t> counts;
  for (const auto& [name, payload] : events.named("history-folder-migrate-progress")) {
    auto json = nlohmann::json::parse(payload);
    // The payload may hold just its two fields; an extra one fails here even if no test reads it.
    EXPECT_EQ(json.size(), 2u) << payload;
    counts.push_back(json.at("filesDone").get<uint64_t>());
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

class HistoryMigration : public HistoryLocationTest {
 protected:
  fs::path default_history() const { return data_root() / "History"; }
  fs::path config_file() const { return data_root() / "Metadata/history_folder.json"; }
  // Both flags are always sent, so tests that omit deleteExisting from the request build their
  // arguments by hand.
  nlohmann::json move_args(const fs::path& target, bool migrate, bool delete_existing = false) {
    return {{"path", target.string()}, {"migrate", migrate}, {"deleteExisting", delete_existing}};
  }
  TempFolder elsewhere_;
};

TEST_F(HistoryMigration, SixtyFilesReportProgressAtOneTwentyFiveAndFiftyAndArriveByteForByte) {
  migration_fill_history(default_history(), 60);
  const auto before = migration_tree_bytes(default_history());
  // Makes sure the generated tree is complete, since the later comparisons would also hold for two
  // trees that lack the same file.
  ASSERT_EQ(before.size(), 60u);
  const fs::path target = elsewhere_.path() / "Moved History";

  EXPECT_EQ(ok("set_history_folder_with_migrate", move_args(target, true)), nullptr);

  // One event comes before any file, one after the first, then one at each multiple of 25. The end
  // of the move at 60 sends none of its own.
  EXPECT_EQ(migration_progress_counts(*events_), (std::vector<uint64_t>{0, 1, 25, 50}));
  // named keeps the emission order, so this checks what the sorted counts cannot: the zero event
  // really is the first.
  auto first = nlohmann::json::parse(events_->named("history-folder-migrate-progress").front().second);
  EXPECT_EQ(first, nlohmann::json({{"filesDone", 0}, {"bytesDone", 0}}));
  EXPECT_EQ(events_->named("history-folder:location-changed").size(), 1u);
  EXPECT_EQ(migration_tree_bytes(target), before);
  EXPECT_EQ(migration_tree_bytes(default_history()), before);  // kept without deleteExisting
  EXPECT_EQ(history_root(data_root()), target);
  // Read back from disk, so this covers the saved setting, while the check above covers the root
  // in force in this process.
  auto saved = history::load_history_folder_config(data_root());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->storage_kind, "customPath");
  EXPECT_EQ(saved->path, target.string());
  EXPECT_EQ(saved->bookmark, std::nullopt);
  EXPECT_EQ(ok("get_history_folder_status", nlohmann::json::object())["actualPath"], target.string());
}

TEST_F(HistoryMigration, OneFileSendsItsSizeAndABlankBookmarkIsNone) {
  put(default_history() / "local/d/f/history.json", "12345");
  const fs::path target = elsewhere_.path() / "H";
  auto args = move_args(target, true);
  // Only spaces, which has to be stored as no bookmark and not as a three-character one.
  args["bookmark"] = "   ";
  EXPECT_EQ(ok("set_history_folder_with_migrate", args), nullptr);
  auto progress = events_->named("history-folder-migrate-progress");
  // The zero event and the event for the single file; the second carries the five bytes of
  // "12345".
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(progress[1].second), nlohmann::json({{"filesDone", 1}, {"bytesDone", 5}}));
  EXPECT_EQ(history::load_history_folder_config(data_root())->bookmark, std::nullopt);
}

TEST_F(HistoryMigration, RefusesTargetsThatAreNotAFolderApartFromTheCurrentOne) {
  migration_fill_history(default_history(), 5);
  const auto before = migration_tree_bytes(default_history());
  // One link leads from outside into the root, the other from inside the root to the outside.
  // Together they need the target judged both as written and as resolved: comparing text alone
  // misses the first, and comparing resolved paths alone misses the second.
  fs::create_directory_symlink(default_history(), elsewhere_.path() / "link-to-history");
  fs::create_directories(elsewhere_.path() / "inner");
  fs::create_directory_symlink(elsewhere_.path() / "inner", default_history() / "link-out");
  struct Case {
    const char* label;
    nlohmann::json args;
    std::string code;
  };
  // Each case pairs one request with the exact code it must be refused with. All of them run
  // against the same untouched tree, so no case may leave anything behind for the next.
  const std::vector<Case> cases = {
      {"relative", {{"path", "Moved/History"}, {"migrate", true}}, "invalid_path"},
      {"blank", {{"path", "  \t "}, {"migrate", true}}, "invalid_path"},
      {"dot-dot component", {{"path", (elsewhere_.path() / "a/../b").string()}, {"migrate", true}}, "invalid_path"},
      {"control character", {{"path", elsewhere_.path().string() + "/a\nb"}, {"migrate", true}}, "invalid_path"},
      {"the current root", move_args(default_history(), true), "history_folder_same"},
      {"the current root with a trailing separator", {{"path", default_history().string() + "/"}, {"migrate", true}},
       "history_folder_same"},
      {"the current root through a link", move_args(elsewhere_.path() / "link-to-history", true),
       "history_folder_same"},
      {"the current root, not copying", move_args(default_history(), false), "history_folder_same"},
      {"inside the current root", move_args(default_history() / "sub/History", true), "history_folder_nested"},
      {"inside through a link", move_args(elsewhere_.path() / "link-to-history/deeper", true),
       "history_folder_nested"},
      {"around the current root", move_args(data_root(), true), "history_folder_nested"},
      {"the folder a link inside the root names, from the root's side",
       move_args(default_history() / "link-out", true), "history_folder_nested"},
      {"delete without copying", move_args(elsewhere_.path() / "new", false, true),
       "history_folder_delete_needs_copy"},
      {"bookmark over its limit",
       {{"path", (elsewhere_.path() / "new").string()},
        {"migrate", true},
        {"bookmark", std::string(history::kHistoryFolderBookmarkMaxBytes + 1, 'b')}},
       "invalid_input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rejected("set_history_folder_with_migrate", c.args), c.code);
  }
  // Refusal has to come before any effect: no setting, no target folder, no event, no change of
  // root. The folders "new" and "sub" are targets from the cases above and must not have been
  // created.
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(elsewhere_.path() / "new"));
  EXPECT_FALSE(fs::exists(default_history() / "sub"));
  EXPECT_TRUE(events_->named("history-folder-migrate-progress").empty());
  EXPECT_TRUE(events_->named("history-folder:location-changed").empty());
  EXPECT_EQ(history_root(data_root()), default_history());
  EXPECT_EQ(migration_tree_bytes(default_history()), before);
}

TEST_F(HistoryMigration, RefusesTheDefaultFolderInsideTheCustomOneWhenGoingBack) {
  // A custom root around the data root: going back would copy the tree into itself.
  const fs::path custom = data_root();
  // This only writes the setting to disk. The status command after it makes the process take the
  // folder into use, which the assertion confirms before the refusal is tested.
  save_location("customPath", custom.string());
  ok("get_history_folder_status", nlohmann::json::object());
  ASSERT_EQ(history_root(data_root()), custom);
  // The default folder is data_root/History and the custom root is data_root itself, so the
  // destination would lie within the source.
  EXPECT_EQ(rejected("clear_history_folder_with_migrate", {{"migrate", true}}), "history_folder_nested");
  EXPECT_TRUE(fs::exists(config_file()));
  EXPECT_EQ(history_root(data_root()), custom);
}

TEST_F(HistoryMigration, AFileThatCannotBeReadStopsTheMoveAndLeavesTheOldTreeInForce) {
  migration_fill_history(default_history(), 60);
  const auto before = migration_tree_bytes(default_history());
  const fs::path unreadable = default_history() / "local/drive_1/file_33/history.json";
  auto faults = std::make_shared<history::HistoryCopyFaults>();
  // The hook fails this one source on every attempt, so the retries run out. Changing the file's
  // mode would not do, because a process running as root reads it regardless.
  faults->before_read = [unreadable](const fs::path& source) -> std::optional<IoError> {
    if (source == unreadable) return IoError::from_errno(EACCES);
    return std::nullopt;
  };
  // The faults have to be in the services before the command runs, as the copy takes its hooks
  // from there.
  env_.state->services->provide(faults);
  const fs::path target = elsewhere_.path() / "Moved";

  // Deletion is requested as well, so the unchanged source below shows that nothing is removed
  // from it unless the whole copy succeeded.
  EXPECT_EQ(rejected("set_history_folder_with_migrate", move_args(target, true, true)), "permission_denied");

  EXPECT_EQ(migration_tree_bytes(default_history()), before);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(history_root(data_root()), default_history());
  EXPECT_TRUE(events_->named("history-folder:location-changed").empty());
  // Five attempts, 300, 600, 900 and 1200 ms apart.
  const auto sleeps = clock_->sleeps();
  // Exact equality also shows that no other file had to wait and that no pause follows the last
  // attempt.
  EXPECT_EQ(sleeps, (std::vector<long long>{300, 600, 900, 1200}));
  EXPECT_FALSE(fs::exists(target / "local/drive_1/file_33/history.json"));
  EXPECT_TRUE(migration_tree_bytes(target).empty()) << "the failed move left its partial copy";
}

// A failed move into a folder that already held files takes away only what it added:
// the user's own file, and a file of the same name as a history file that was there
// before (overwritten by the copy, as the copy always did), stay.
TEST_F(HistoryMigration, AFailedMoveRemovesOnlyWhatItAddedToTheTarget) {
  migration_fill_history(default_history(), 12);
  const fs::path target = elsewhere_.path() / "Moved";
  put(target / "notes.txt", "mine");
  // The same relative path as the first generated file, so the copy meets an existing file here.
  put(target / "local/drive_0/file_0/history.json", "there before");
  const fs::path unreadable = default_history() / "local/drive_1/file_9/history.json";
  auto faults = std::make_shared<history::HistoryCopyFaults>();
  faults->before_read = [unreadable](const fs::path& source) -> std::optional<IoError> {
    if (source == unreadable) return IoError::from_errno(EIO);
    return std::nullopt;
  };
  env_.state->services->provide(faults);

  EXPECT_EQ(rejected("set_history_folder_with_migrate", move_args(target, true, true)), "io_error");

  const auto left = migration_tree_bytes(target);
  // Of the files in the target only the two that were there beforehand may remain.
  EXPECT_EQ(left.size(), 2u) << left.size();
  EXPECT_EQ(left.count("notes.txt"), 1u);
  // Only its presence is checked, since the copy may have replaced its bytes before the move
  // failed.
  EXPECT_EQ(left.count("local/drive_0/file_0/history.json"), 1u);
  // The record of a partial move must not outlive the removal of the copied files.
  EXPECT_FALSE(fs::exists(data_root() / "Metadata/history_move_partial.json"));
  EXPECT_EQ(history_root(data_root()), default_history());
}

TEST_F(HistoryMigration, AReadThatFailsTwiceIsRetriedAndTheMoveCompletes) {
  migration_fill_history(default_history(), 3);
  const auto before = migration_tree_bytes(default_history());
  // The counter is shared, so each copy of the hook counts down the same two failures.
  auto failures_left = std::make_shared<std::atomic<int>>(2);
  auto faults = std::make_shared<history::HistoryCopyFaults>();
  faults->before_read = [failures_left](const fs::path& source) -> std::optional<IoError> {
    // The name is tested first, so other files do not use up failures. fetch_sub returns the value
    // before the subtraction: reads of file_2 see 2, then 1, and fail; the third sees 0 and goes
    // through.
    if (source.parent_path().filename() == "file_2" && failures_left->fetch_sub(1) > 0) {
      return IoError::from_errno(EIO);
    }
    return std::nullopt;
  };
  env_.state->services->provide(faults);
  const fs::path target = elsewhere_.path() / "Moved";
  EXPECT_EQ(ok("set_history_folder_with_migrate", move_args(target, true)), nullptr);
  // Two failures cost two waits, and the third attempt needs none after it.
  EXPECT_EQ(clock_->sleeps(), (std::vector<long long>{300, 600}));
  EXPECT_EQ(migration_tree_bytes(target), before);
}

TEST_F(HistoryMigration, ACopyThatDoesNotReadBackAsWrittenIsNeverTakenIntoUse) {
  migration_fill_history(default_history(), 10);
  const auto before = migration_tree_bytes(default_history());
  auto faults = std::make_shared<history::HistoryCopyFaults>();
  faults->after_write = [](const fs::path& destination) {
    // Same size, one byte different: only the content hash can tell.
    if (destination.parent_path().filename() != "file_5") return;
    std::string bytes = slurp(destination);
    // This needs a file with content. Among the generated files only index 3 is empty, so file_5
    // has a first byte to flip.
    bytes[0] ^= 1;
    put(destination, bytes);
  };
  env_.state->services->provide(faults);
  const fs::path target = elsewhere_.path() / "Moved";
  // With deleteExisting set, accepting the altered copy would cost the only good one, so the
  // source is compared below.
  EXPECT_EQ(rejected("set_history_folder_with_migrate", move_args(target, true, true)), "history_folder_copy_mismatch");
  EXPECT_EQ(clock_->sleeps().size(), 4u);  // retried like any failed copy
  EXPECT_EQ(migration_tree_bytes(default_history()), before);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(history_root(data_root()), default_history());
}

// An event sink that asks the move to stop once 25 files are done.
class MigrationStopAt25 final : public AppHandle {
 public:
  // Copies of a stop_source share one stop state, so a request made through this copy reaches the
  // token the test took from its own.
  explicit MigrationStopAt25(std::stop_source stop) : stop_(std::move(stop)) {}
  void emit(std::string_view event, std::string_view payload) override {
    // The event name is compared first, so payloads of other events are not parsed.
    if (event == "history-folder-migrate-progress" && nlohmann::json::parse(payload)["filesDone"] == 25) {
      stop_.request_stop();
    }
  }

 private:
  std::stop_source stop_;
};

TEST_F(HistoryMigration, ACancelledMoveLeavesTheOldTreeInForceAndWhole) {
  migration_fill_history(default_history(), 60);
  const auto before = migration_tree_bytes(default_history());
  std::stop_source stop;
  // Takes the place of the recording sink, so events_ stays empty in this test and cannot be used
  // for checks.
  env_.state->services->events = std::make_shared<MigrationStopAt25>(stop);
  history::HistoryFolderMove move{elsewhere_.path() / "Moved", std::nullopt, true, true};

  // The move is called directly here, so that the test can hand in its own stop token.
  Status moved = history::move_history_folder(data_root(), *env_.state->io_lock, *env_.state->services, move,
                                              stop.get_token());

  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "history_folder_migration_cancelled");
  EXPECT_EQ(migration_tree_bytes(default_history()), before);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(history_root(data_root()), default_history());
  // What it had copied before it stopped is gone again, and so is the record of it.
  EXPECT_TRUE(migration_tree_bytes(elsewhere_.path() / "Moved").empty());
  // The target did not exist before the move, so the folder goes as well. The empty map above
  // cannot show this, as it looks the same for a folder without files.
  EXPECT_FALSE(fs::exists(elsewhere_.path() / "Moved"));
  EXPECT_FALSE(fs::exists(data_root() / "Metadata/history_move_partial.json"));
}

TEST_F(HistoryMigration, DeleteExistingRemovesOnlyWhatWasCopied) {
  migration_fill_history(default_history(), 30);
  const auto before = migration_tree_bytes(default_history());
  // A FIFO is neither a regular file nor a link, so the copy has to pass it by. Opening one for
  // reading would block until a writer came; migration_tree_bytes skips it for being no regular
  // file.
  ASSERT_EQ(::mkfifo((default_history() / "local/drive_0/pipe").c_str(), 0600), 0);
  const fs::path target = elsewhere_.path() / "Moved";

  EXPECT_EQ(ok("set_history_folder_with_migrate", move_args(target, true, true)), nullptr);

  EXPECT_EQ(migration_tree_bytes(target), before);
  EXPECT_TRUE(migration_tree_bytes(default_history()).empty());
  // The FIFO was not copied, so it stays, with the folders that hold it; the rest is gone.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(default_history() / "local/drive_0/pipe")));
  // Folders emptied by the removal go too. drive_1 held only copied files, while drive_0 survives
  // because of the pipe, though without its file_0 folder.
  EXPECT_FALSE(fs::exists(default_history() / "local/drive_1"));
  EXPECT_FALSE(fs::exists(default_history() / "local/drive_0/file_0"));
  EXPECT_EQ(history_root(data_root()), target);
}

// Runs the steps of a move one by one, plan, copy, then removal, because the change has to fall
// between the copy and the removal.
TEST_F(HistoryMigration, CleanupKeepsAFileThatChangedAfterItWasCopied) {
  migration_fill_history(default_history(), 4);
  const fs::path target = elsewhere_.path() / "Moved";
  history::HistoryCopyPlan plan;
  ASSERT_TRUE(history::plan_history_copy(default_history(), target, *clock_, plan).ok());
  history::HistoryCopyProgress progress(services());
  std::vector<history::CopiedDigest> digests;
  ASSERT_TRUE(history::copy_history_plan(plan, services(), progress, {}, digests).ok());
  const fs::path changed = default_history() / "local/drive_2/file_2/history.json";
  // The content no longer matches the digest taken during the copy, so removing the file would
  // lose bytes that exist nowhere else.
  put(changed, "written after the copy");
  auto removed = history::remove_copied_history(default_history(), plan, digests);
  ASSERT_TRUE(removed.ok());
  // Of four copied files the three unchanged ones are removed and the altered one is counted as
  // kept.
  EXPECT_EQ(removed->removed, 3u);
  EXPECT_EQ(removed->kept, 1u);
  EXPECT_EQ(migration_tree_bytes(default_history()),
            (std::map<std::string, std::string>{{"local/drive_2/file_2/history.json", "written after the copy"}}));
}

TEST_F(HistoryMigration, MovesToACustomFolderAndBackWithLinksKeptAsLinks) {
  migration_fill_history(default_history(), 26);
  // The link's target is relative, so it is valid in whichever tree the link stands.
  // migration_tree_bytes leaves links out, which is why the alias is checked by itself after each
  // move.
  fs::create_symlink("file_0/history.json", default_history() / "local/drive_0/alias");
  const auto before = migration_tree_bytes(default_history());
  const fs::path target = elsewhere_.path() / "Custom";
  EXPECT_EQ(ok("set_history_folder_with_migrate", move_args(target, true, true)), nullptr);
  EXPECT_EQ(fs::read_symlink(target / "local/drive_0/alias"), "file_0/history.json");
  // The whole folder is gone, so the link was removed along with the files.
  EXPECT_FALSE(fs::exists(default_history()));
  // Written after the first move, so it exists only in the custom folder and reaches the default
  // one only if going back copies the tree as it is now.
  put(target / "local/drive_9/new_file/history.json", "recorded in the custom folder");
  auto expected = before;
  expected["local/drive_9/new_file/history.json"] = "recorded in the custom folder";

  EXPECT_EQ(ok("clear_history_folder_with_migrate", {{"migrate", true}}), nullptr);

  EXPECT_EQ(migration_tree_bytes(default_history()), expected);
  EXPECT_EQ(migration_tree_bytes(target), expected);  // the custom folder is never removed
  EXPECT_EQ(fs::read_symlink(default_history() / "local/drive_0/alias"), "file_0/history.json");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(history_root(data_root()), default_history());
  EXPECT_EQ(events_->named("history-folder:location-changed").size(), 2u);
  // Second move: 0, 1 and 25 of its 28 entries (with the two of the first move: 0, 1, 25).
  EXPECT_EQ(migration_progress_counts(*events_), (std::vector<uint64_t>{0, 0, 1, 1, 25, 25}));
}

TEST_F(HistoryMigration, ACustomFolderNamedThroughALinkIsCopiedBackAndItsLinkStays) {
  const fs::path real = elsewhere_.path() / "real";
  migration_fill_history(real, 3);
  const auto before = migration_tree_bytes(real);
  fs::create_directory_symlink(real, elsewhere_.path() / "via-link");
  // No status command follows, so the clear command itself has to pick the custom folder up from
  // the saved setting.
  save_location("customPath", (elsewhere_.path() / "via-link").string());
  EXPECT_EQ(ok("clear_history_folder_with_migrate", {{"migrate", true}}), nullptr);
  EXPECT_EQ(migration_tree_bytes(default_history()), before);
  // The request did not ask for deletion, so the folder behind the link keeps its files.
  EXPECT_EQ(migration_tree_bytes(real), before);
  EXPECT_TRUE(fs::is_symlink(elsewhere_.path() / "via-link"));
}

// Asked to, going back removes from the custom folder what it copied and verified,
// and nothing else: a file it never copied stays there.
TEST_F(HistoryMigration, GoingBackAskedToRemoveTheOldCopyRemovesWhatWasCopied) {
  const fs::path custom = elsewhere_.path() / "Custom";
  migration_fill_history(custom, 5);
  const auto before = migration_tree_bytes(custom);
  save_location("customPath", custom.string());
  EXPECT_EQ(ok("clear_history_folder_with_migrate", {{"migrate", true}, {"deleteExisting", true}}), nullptr);
  EXPECT_EQ(migration_tree_bytes(default_history()), before);
  // All five files were copied, so nothing holds the emptied folder in place and it is removed
  // too.
  EXPECT_FALSE(fs::exists(custom)) << "the copied history left behind";
  EXPECT_EQ(history_root(data_root()), default_history());
}

TEST_F(HistoryMigration, GoingBackWithoutACustomFolderSendsTheInitialEventAndClears) {
  // There is nothing to copy, yet a request with migrate set still sends the zero event and
  // announces the location.
  EXPECT_EQ(ok("clear_history_folder_with_migrate", {{"migrate", true}}), nullptr);
  EXPECT_EQ(migration_progress_counts(*events_), (std::vector<uint64_t>{0}));
  EXPECT_EQ(events_->named("history-folder:location-changed").size(), 1u);
  EXPECT_EQ(ok("clear_history_folder_with_migrate", {{"migrate", false}}), nullptr);
  // Still a single zero: the second request, with migrate off, added no progress event.
  EXPECT_EQ(migration_progress_counts(*events_), (std::vector<uint64_t>{0}));
}

TEST_F(HistoryMigration, NotCopyingSwitchesAndLeavesThePreviousTree) {
  migration_fill_history(default_history(), 3);
  const auto before = migration_tree_bytes(default_history());
  const fs::path target = elsewhere_.path() / "Empty";
  EXPECT_EQ(ok("set_history_folder_with_migrate", move_args(target, false)), nullptr);
  EXPECT_TRUE(events_->named("history-folder-migrate-progress").empty());
  // The target is created even though nothing is copied into it.
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(history_root(data_root()), target);
  EXPECT_EQ(migration_tree_bytes(default_history()), before);
}

TEST_F(HistoryMigration, WritersAreHeldOffWhileTheHistoryMoves) {
  migration_fill_history(default_history(), 3);
  // The hook runs for every file read, but the writer may start only once: assigning to a
  // std::thread that is still joinable ends the process.
  std::once_flag start_writer;
  std::thread writer;
  std::atomic<bool> saw_new_setting{false};
  auto faults = std::make_shared<history::HistoryCopyFaults>();
  faults->before_read = [&](const fs::path&) -> std::optional<IoError> {
    std::call_once(start_writer, [&] {
      writer = std::thread([&] {
        // A writer of one file's history: it gets its stripe only once the move is done.
        auto stripe = history::history_file_lock(data_root(), "drive_0", "file_0");
        // The stripe is asked for during the copy, before the setting is saved. Seeing the file
        // here means the move kept the lock until its new setting was on disk.
        saw_new_setting = fs::exists(config_file());
      });
    });
    return std::nullopt;
  };
  env_.state->services->provide(faults);
  EXPECT_EQ(ok("set_history_folder_with_migrate", move_args(elsewhere_.path() / "Moved", true)), nullptr);
  // Joining comes before the flag is read, so the writer has finished, and before the thread
  // object is destroyed, which must not happen while it is joinable.
  writer.join();
  EXPECT_TRUE(saw_new_setting.load());
}

}  // namespace
}  // namespace kelvo::testing
