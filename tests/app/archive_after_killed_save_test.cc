// A save killed (SIGKILL, as a power cut would end it) after its history document was
// committed and before the timeline archive heard of it: the lone save, whose archive
// sync follows its commit, a batch of captures, whose rows the batch's flusher writes
// later, a batch whose notice of unsynced captures could not be written, and the
// recent-files listing's back-fill, whose syncs are held back to its end. A forked child saves through the real capture path over a real data
// root and is killed at the archive's first call after the commit; the program's start
// (run_setup, as kelvon runs it) must then bring the real SQLite archive and the
// activity catalogue back to the documents, and the history index must list the
// version each document holds. The same for a lone save, and a batch without its
// notice, killed once the archive was told and before the index was written.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_root.h"
#include "app/program_services.h"
#include "app/setup_app.h"
#include "base/sub_folders.h"
#include "archive/archive_database.h"
#include "archive/archive_query_params.h"
#include "archive/archive_version_queries.h"
#include "archive/pending_ledger.h"
#include "archive/sqlite_statement.h"
#include "capture/capture_batch.h"
#include "capture/record_local_version.h"
#include "capture/unsynced_captures.h"
#include "core/app_state.h"
#include "core/data_paths.h"
#include "core/history_root.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "history/hooks/archive_hooks.h"
#include "history/index/archive_catalog_file.h"
#include "history/index/history_index_file.h"
#include "history/index/recent_files_listing.h"
#include "history/records/archive_activity_catalog.h"
#include "history/versions/located_version_edit.h"
#include "os/folders/known_folders.h"
#include "settings/app_preferences.h"
#include "support/folder_change_wait.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "watch/local_watcher.h"
#include "watch/local_watcher_thread.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The program's archive as it is but for what a test class below changes: every note
// of a write goes through to it.
class ThroughToTheArchive : public history::TimelineArchiveHooks {
 public:
  explicit ThroughToTheArchive(std::shared_ptr<history::TimelineArchiveHooks> real) : real_(std::move(real)) {}
  void before_history_write(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    real_->before_history_write(state, drive_id, file_name);
  }
  std::vector<bool> before_history_writes(const AppState& state,
                                          std::span<const std::pair<std::string, std::string>> files) override {
    return real_->before_history_writes(state, files);
  }
  void before_noted_history_write(const AppState& state, std::string_view drive_id,
                                  std::string_view file_name) override {
    real_->before_noted_history_write(state, drive_id, file_name);
  }
  void history_writes_not_made(const AppState& state,
                               std::span<const std::pair<std::string, std::string>> files) override {
    real_->history_writes_not_made(state, files);
  }
  void history_writes_left_noted(const AppState& state,
                                 std::span<const std::pair<std::string, std::string>> files) override {
    real_->history_writes_left_noted(state, files);
  }
  void history_write_failed(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    real_->history_write_failed(state, drive_id, file_name);
  }
  void history_write_not_made(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    real_->history_write_not_made(state, drive_id, file_name);
  }
  void sync_after_history_write(const AppState& state, const history::LocalHistory& doc) override {
    real_->sync_after_history_write(state, doc);
  }
  void sync_changes_after_history_write(const AppState& state, const history::LocalHistory& doc,
                                        const history::HistoryDocumentChanges& changes) override {
    real_->sync_changes_after_history_write(state, doc, changes);
  }
  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<history::HistoryWriteChanges>& files) override {
    real_->sync_many_changes_after_history_writes(state, files);
  }
  IoStatus upsert_version(const AppState& state, std::string_view drive_id, std::string_view file_name,
                          const history::LocalHistoryVersion& version) override {
    return real_->upsert_version(state, drive_id, file_name, version);
  }

 protected:
  std::shared_ptr<history::TimelineArchiveHooks> real_;
};

// The program's archive, but the process dies where it would first write to it after
// a history write; whatever is said before the write goes through.
class KilledAtTheArchive final : public ThroughToTheArchive {
 public:
  using ThroughToTheArchive::ThroughToTheArchive;
  void sync_after_history_write(const AppState&, const history::LocalHistory&) override { ::raise(SIGKILL); }
  void sync_changes_after_history_write(const AppState&, const history::LocalHistory&,
                                        const history::HistoryDocumentChanges&) override {
    ::raise(SIGKILL);
  }
  void sync_many_changes_after_history_writes(const AppState&,
                                              const std::vector<history::HistoryWriteChanges>&) override {
    ::raise(SIGKILL);
  }
  IoStatus upsert_version(const AppState&, std::string_view, std::string_view,
                          const history::LocalHistoryVersion&) override {
    ::raise(SIGKILL);
    return {};
  }
};

// The program's archive, whose sync of a save's changes goes as when the changes alone
// could not be written and the whole document's sync took their place.
class SyncingTheWholeDocument final : public ThroughToTheArchive {
 public:
  using ThroughToTheArchive::ThroughToTheArchive;
  void sync_changes_after_history_write(const AppState& state, const history::LocalHistory& doc,
                                        const history::HistoryDocumentChanges&) override {
    real_->sync_after_history_write(state, doc);
  }
};

// Where the child dies.
enum class KilledAt {
  the_archive,  // at the archive's first call after the commit
  the_index,    // right after the capture's save, the archive told, the index not yet written
};

struct KilledSave {
  const char* name;
  std::vector<std::string> files;
  bool batch;  // recorded by a batch of captures, killed in its flusher
  // Whether the start runs the watcher: the batch's notice is its first turn's, while
  // the lone save is the start's own (a watcher would record the working file again
  // and its save sync the rows near it, hiding what the start does).
  bool start_watcher;
  // A folder stands where the batch writes its notice of unsynced captures, until the
  // start.
  bool notice_blocked = false;
  KilledAt killed_at = KilledAt::the_archive;
  // Each file had a save before, wholly recorded and listed by the index; its item's
  // time moved this far ahead (a clock set back since: the killed save's version is
  // older than the newest listed).
  std::optional<uint64_t> earlier_listed_ahead_ms;
  // The child's archive syncs a save's whole document (as after its changes' sync failed).
  bool syncs_whole = false;
  // Before the program starts again, another process reads the archive (so replays its
  // ledger) over the same data root.
  enum class ReadFirst { no_one, a_search_through_kelvo_invoke, a_timeline_query };
  ReadFirst read_first = ReadFirst::no_one;
};

std::string saved_bytes(const std::string& file) { return "the bytes of " + file + " as saved just before the kill"; }

// The request that records `file`'s saved bytes as a save, with no orphans known.
capture::RecordVersionRequest saved_request(const std::string& drive_id, const std::string& file) {
  capture::RecordVersionRequest request;
  request.drive_id = drive_id;
  request.file_name = file;
  request.reason = "saved";
  request.content = saved_bytes(file);
  request.known_orphans = std::make_shared<const std::vector<std::string>>();
  return request;
}

// The child: the program's services with the archive above, then the save(s).
[[noreturn]] void save_and_be_killed(const fs::path& root, const std::string& drive_id, const KilledSave& save) {
  auto state = make_app_state(root);
  state->services = make_program_services(nullptr, true);
  auto real = state->services->find_shared<history::TimelineArchiveHooks>();
  if (!real) ::_exit(3);
  if (save.killed_at == KilledAt::the_archive) {
    state->services->provide<history::TimelineArchiveHooks>(std::make_shared<KilledAtTheArchive>(real));
  } else {
    if (save.syncs_whole)
      state->services->provide<history::TimelineArchiveHooks>(std::make_shared<SyncingTheWholeDocument>(real));
    capture::set_after_history_save_for_testing([] { ::raise(SIGKILL); });
  }
  auto request_of = [&](const std::string& file) { return saved_request(drive_id, file); };
  if (!save.batch) {
    (void)capture::record_local_version(*state, request_of(save.files.front()));
  } else {
    capture::CaptureBatch batch(*state);
    if (!batch.hold().ok()) ::_exit(4);
    for (const std::string& file : save.files)
      if (!batch.record(request_of(file)).ok()) ::_exit(5);
    // The cut goes to the flusher, which dies at the archive's rows.
    (void)batch.flush();
    (void)batch.wait_for_flusher();
  }
  ::_exit(0);  // not killed: the archive was never called, or nothing was saved
}

// The version ids the archive holds for one file, sorted.
std::vector<std::string> archived_ids(const AppState& state, const std::string& drive_id, const std::string& file) {
  std::vector<std::string> out;
  auto session = archive::open_archive_session(state);
  if (!session.ok()) return out;
  auto stmt = archive::SqliteStatement::prepare(
      session->conn.handle(),
      "SELECT v.version_id FROM timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id "
      "WHERE f.drive_id = ?1 AND f.file_name = ?2 ORDER BY v.version_id");
  if (!stmt.ok()) return out;
  stmt->bind_text(1, drive_id);
  stmt->bind_text(2, file);
  while (true) {
    auto row = stmt->step();
    if (!row.ok() || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

// The version ids the file's catalogue part has stubs for, sorted.
std::vector<std::string> stub_ids(const fs::path& root, const std::string& drive_id, const std::string& file) {
  std::vector<std::string> out;
  auto part = history::load_archive_catalog_file(root, history::archive_catalog_part_rel(drive_id, file));
  if (!part.ok() || !*part) return out;
  auto found = (*part)->file_versions.find(history::archive_catalog_file_key(drive_id, file));
  if (found == (*part)->file_versions.end()) return out;
  for (const auto& stub : found->second) out.push_back(stub.version_id);
  std::sort(out.begin(), out.end());
  return out;
}

// Lays out a data root in `base`, its history in it, with a local drive "Work" on
// `drive_folder`, marked mounted when `mounted`.
void make_root_with_local_drive(const fs::path& base, const fs::path& drive_folder, fs::path& root,
                                std::string& drive_id, bool mounted) {
  // The history lies in the data root (a test before may have moved it elsewhere).
  set_relocated_history_root(std::nullopt);
  root = choose_data_root_in(base);
  ASSERT_TRUE(ensure_data_layout(root).ok());
  NewDrive nd;
  nd.name = "Work";
  nd.type = "local";
  nd.local_mount_path = drive_folder.string();
  auto valid = validate_new_drive(nd);
  ASSERT_TRUE(valid.ok());
  auto created = create_drive_from_new(root, *valid);
  ASSERT_TRUE(created.ok());
  drive_id = created->id;
  if (mounted) ASSERT_TRUE(set_drive_mounted(root, drive_id, true, std::nullopt).ok());
}

// Starts the program over `root` (leftover temporaries cleaned, the local watcher as asked).
void start_over_root(SetupContext& ctx, const fs::path& root, bool start_watcher) {
  ctx.choose_root = [root] { return root; };
  ctx.listen = [](std::string, std::function<void(std::string_view)>) { return 1; };
  ctx.clean_leftover_temporaries = true;
  ctx.start_local_watcher = start_watcher;
  ASSERT_TRUE(run_setup(ctx).ok());
  ASSERT_TRUE(ctx.state);
}

// The version ids of the index's recent items of one file, sorted.
std::vector<std::string> listed_ids(const fs::path& root, const std::string& drive_id, const std::string& file) {
  std::vector<std::string> out;
  auto index = history::history_index_load(root);
  if (!index.ok()) return out;
  for (const auto& item : index->recent)
    if (item.drive_id == drive_id && item.file_name == file) out.push_back(item.id);
  std::sort(out.begin(), out.end());
  return out;
}

// The child saves as `save` says and is killed; the program then starts over the same
// data root: the archive's rows, the catalogue's stubs and the index's items of each
// file are those of the version its document holds.
void expect_the_start_to_bring_back(const KilledSave& save) {
  // A home of its own, its data root where kelvo-invoke finds it.
  testing::TempFolder home;
  testing::TempFolder drive_folder;
  fs::path root;
  std::string drive_id;
  ASSERT_NO_FATAL_FAILURE(make_root_with_local_drive(home.path() / "data" / kAppIdentifier, drive_folder.path(), root,
                                                     drive_id, true));

  // The working files as saved: the watcher's catch-up at start finds them recorded.
  for (const std::string& file : save.files) {
    fs::create_directories((drive_folder.path() / file).parent_path());
    std::ofstream(drive_folder.path() / file, std::ios::binary) << saved_bytes(file);
  }

  if (save.earlier_listed_ahead_ms) {
    // Saved in a child of its own that ends, so that no thread of the program's services
    // is left in this process (holding a lock) when the killed save's child is forked.
    const pid_t earlier_child = ::fork();
    ASSERT_GE(earlier_child, 0);
    if (earlier_child == 0) {
      auto state = make_app_state(root);
      state->services = make_program_services(nullptr, true);
      for (const std::string& file : save.files) {
        capture::RecordVersionRequest earlier = saved_request(drive_id, file);
        earlier.content = "an earlier save of " + file;
        if (!capture::record_local_version(*state, earlier).ok()) ::_exit(6);
      }
      ::_exit(0);
    }
    int earlier_status = 0;
    ASSERT_EQ(::waitpid(earlier_child, &earlier_status, 0), earlier_child);
    ASSERT_TRUE(WIFEXITED(earlier_status) && WEXITSTATUS(earlier_status) == 0);
    for (const std::string& file : save.files) ASSERT_EQ(listed_ids(root, drive_id, file).size(), 1u) << file;
    auto index = history::history_index_load(root);
    ASSERT_TRUE(index.ok());
    for (history::RecentFileItem& item : index->recent) item.timestamp_ms += *save.earlier_listed_ahead_ms;
    ASSERT_TRUE(history::history_index_json_write(root, *index).ok());
  }
  const size_t versions_before = save.earlier_listed_ahead_ms ? 1 : 0;

  if (save.notice_blocked) fs::create_directories(root / capture::kUnsyncedCapturesRel);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) save_and_be_killed(root, drive_id, save);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended otherwise: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  if (save.notice_blocked) fs::remove(root / capture::kUnsyncedCapturesRel);

  // Each document holds its version.
  std::vector<std::vector<std::string>> saved;
  for (const std::string& file : save.files) {
    auto doc = history::local_history_load(root, drive_id, file);
    ASSERT_TRUE(doc.ok()) << file;
    ASSERT_EQ(doc->versions.size(), versions_before + 1) << file;
    std::vector<std::string> ids;
    for (const auto& version : doc->versions) ids.push_back(version.id);
    std::sort(ids.begin(), ids.end());
    saved.push_back(std::move(ids));
  }

  // What answers for the files is on the disk.
  EXPECT_TRUE(archive::timeline_archive_pending_exists(root) || fs::exists(root / capture::kUnsyncedCapturesRel));

  if (save.read_first == KilledSave::ReadFirst::a_search_through_kelvo_invoke) {
    const testing::ProcessRun run = testing::run_process(
        {KELVO_INVOKE_PATH, "search_history_files", R"({"query":"poster"})"},
        {"XDG_DATA_HOME=" + (home.path() / "data").string(), "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
         "XDG_STATE_HOME=" + (home.path() / "state").string(), "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
         "HOME=" + home.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
        home.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_NE(run.out.find(save.files.front()), std::string::npos) << "the search found the file: " << run.out;
  } else if (save.read_first == KilledSave::ReadFirst::a_timeline_query) {
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      auto state = make_app_state(root);
      state->services = make_program_services(nullptr, true);
      archive::ArchiveCatalogQueryParams params;
      params.limit = 50;
      auto page = archive::timeline_archive_query_page(*state, params);
      ::_exit(page.ok() && !page->rows.empty() ? 0 : 7);
    }
    int read_status = 0;
    ASSERT_EQ(::waitpid(reader, &read_status, 0), reader);
    ASSERT_TRUE(WIFEXITED(read_status) && WEXITSTATUS(read_status) == 0) << "the timeline query found no version";
  }
  if (save.read_first != KilledSave::ReadFirst::no_one)
    EXPECT_FALSE(archive::timeline_archive_pending_exists(root)) << "the read replayed the ledger";

  // The program starts over the same data root.
  SetupContext ctx;
  ASSERT_NO_FATAL_FAILURE(start_over_root(ctx, root, save.start_watcher));
  // What the start catches up is done once no ledger and no notice of unsynced
  // captures is left to replay.
  const bool settled = testing::wait_for_folder_change(
      root / "Metadata",
      [&] {
        return !archive::timeline_archive_pending_exists(root) && !fs::exists(root / capture::kUnsyncedCapturesRel);
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(settled);
  for (size_t i = 0; i < save.files.size(); ++i) {
    SCOPED_TRACE(save.files[i]);
    EXPECT_EQ(archived_ids(*ctx.state, drive_id, save.files[i]), saved[i]);
    EXPECT_EQ(stub_ids(root, drive_id, save.files[i]), saved[i]);
    EXPECT_EQ(listed_ids(root, drive_id, save.files[i]), saved[i]) << "the recent files miss the version";
  }
  ctx.local_watcher.reset();
}

TEST(ArchiveAfterKilledSave, TheStartBringsTheArchiveBackToTheDocumentsOfASaveKilledBeforeItsRows) {
  const KilledSave saves[] = {
      {"a lone save", {"poster.psd"}, false, false},
      {"a batch of captures", {"a/one.txt", "a/two.txt", "b/three.txt"}, true, true},
      {"a batch whose notice could not be written", {"c/four.txt"}, true, false, true},
  };
  for (const KilledSave& save : saves) {
    SCOPED_TRACE(save.name);
    expect_the_start_to_bring_back(save);
  }
}

// Killed once the archive holds the save's rows, before the index was written (the
// lone save writes the index after its commit, a batch without its notice at its
// flush): the start still finds the file and lists its version in the index.
TEST(ArchiveAfterKilledSave, TheStartListsTheVersionOfASaveKilledBetweenItsArchiveRowsAndItsIndexWrite) {
  const KilledSave saves[] = {
      {"a lone save", {"poster.psd"}, false, false, false, KilledAt::the_index},
      {"a batch whose notice could not be written", {"c/four.txt"}, true, false, true, KilledAt::the_index},
      {"a lone save after one listed", {"poster.psd"}, false, false, false, KilledAt::the_index, 0},
      {"a lone save after one listed an hour ahead", {"poster.psd"}, false, false, false, KilledAt::the_index,
       3'600'000},
      {"a batch without its notice after one listed an hour ahead", {"c/four.txt"}, true, false, true,
       KilledAt::the_index, 3'600'000},
      {"a lone save whose archive synced the whole document", {"poster.psd"}, false, false, false,
       KilledAt::the_index, std::nullopt, true},
      {"a lone save whose ledger a search through kelvo-invoke replayed before the start", {"poster.psd"}, false,
       false, false, KilledAt::the_index, std::nullopt, false, KilledSave::ReadFirst::a_search_through_kelvo_invoke},
      {"a lone save whose ledger another process's timeline query replayed before the start", {"poster.psd"}, false,
       false, false, KilledAt::the_index, std::nullopt, false, KilledSave::ReadFirst::a_timeline_query},
  };
  for (const KilledSave& save : saves) {
    SCOPED_TRACE(save.name);
    expect_the_start_to_bring_back(save);
  }
}

// A save keeps its file's note on the ledger after it lets the file's stripe go, until
// its index write. An edit of the file by another process meanwhile (a stripe-only
// writer) finds the file listed; killed before its archive sync, it has only that entry
// to answer for its change: the save's end must not take it off, so that the start
// brings the archive to the edited document.
TEST(ArchiveAfterKilledSave, AnEditKilledWhileAnotherProcesssSaveHeldTheNoteReachesTheArchiveAtTheStart) {
  testing::TempFolder home;
  testing::TempFolder drive_folder;
  fs::path root;
  std::string drive_id;
  ASSERT_NO_FATAL_FAILURE(make_root_with_local_drive(home.path() / "data" / kAppIdentifier, drive_folder.path(), root,
                                                     drive_id, true));
  const std::string file = "poster.psd";
  const std::string note = "the edit killed before its archive sync";

  // The version the edit annotates, saved by a process that ends.
  const pid_t earlier = ::fork();
  ASSERT_GE(earlier, 0);
  if (earlier == 0) {
    auto state = make_app_state(root);
    state->services = make_program_services(nullptr, true);
    capture::RecordVersionRequest request = saved_request(drive_id, file);
    request.content = "an earlier save of " + file;
    ::_exit(capture::record_local_version(*state, request).ok() ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string edited_id;
  {
    auto doc = history::local_history_load(root, drive_id, file);
    ASSERT_TRUE(doc.ok());
    ASSERT_EQ(doc->versions.size(), 1u);
    edited_id = doc->versions.front().id;
  }

  // The save stops where its index write comes (its stripe let go, the archive told),
  // says so through one pipe and goes on when the other says.
  int paused[2];
  int go_on[2];
  ASSERT_EQ(::pipe(paused), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  const pid_t saver = ::fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    ::close(paused[0]);
    ::close(go_on[1]);
    auto state = make_app_state(root);
    state->services = make_program_services(nullptr, true);
    capture::set_before_capture_index_write_for_testing([&] {
      char said = 'p';
      if (::write(paused[1], &said, 1) != 1 || ::read(go_on[0], &said, 1) != 1) ::_exit(9);
    });
    ::_exit(capture::record_local_version(*state, saved_request(drive_id, file)).ok() ? 0 : 8);
  }
  ::close(paused[1]);
  ::close(go_on[0]);
  char heard = 0;
  ASSERT_EQ(::read(paused[0], &heard, 1), 1) << "the save ended before its index write";
  ::close(paused[0]);

  // The edit, in a process of its own, dies where it would sync the archive.
  const pid_t editor = ::fork();
  ASSERT_GE(editor, 0);
  if (editor == 0) {
    ::close(go_on[1]);
    auto state = make_app_state(root);
    state->services = make_program_services(nullptr, true);
    auto real = state->services->find_shared<history::TimelineArchiveHooks>();
    if (!real) ::_exit(3);
    state->services->provide<history::TimelineArchiveHooks>(std::make_shared<KilledAtTheArchive>(real));
    history::LocatedVersionEdit edit;
    edit.change = [&](history::LocalHistoryVersion& version) -> IoStatus {
      version.note = note;
      return {};
    };
    (void)history::history_edit_located_version(*state, drive_id, file, edited_id, edit, std::nullopt);
    ::_exit(0);  // not killed: nothing was written
  }
  ASSERT_EQ(::waitpid(editor, &status, 0), editor);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the edit ended otherwise: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  const char go = 'g';
  ASSERT_EQ(::write(go_on[1], &go, 1), 1);
  ::close(go_on[1]);
  ASSERT_EQ(::waitpid(saver, &status, 0), saver);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save failed";

  // The document holds the edit and the save's version; the archive has not heard of the edit.
  {
    auto doc = history::local_history_load(root, drive_id, file);
    ASSERT_TRUE(doc.ok());
    ASSERT_EQ(doc->versions.size(), 2u);
    auto edited = std::find_if(doc->versions.begin(), doc->versions.end(),
                               [&](const history::LocalHistoryVersion& v) { return v.id == edited_id; });
    ASSERT_NE(edited, doc->versions.end());
    ASSERT_EQ(edited->note, note);
  }
  EXPECT_TRUE(archive::timeline_archive_pending_exists(root)) << "nothing answers for the edit's rows";

  SetupContext ctx;
  ASSERT_NO_FATAL_FAILURE(start_over_root(ctx, root, false));
  EXPECT_TRUE(testing::wait_for_folder_change(
      root / "Metadata", [&] { return !archive::timeline_archive_pending_exists(root); }, std::chrono::seconds(60)));
  auto rows = archive::timeline_archive_file_history_versions(*ctx.state, drive_id, file, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  auto edited_row = std::find_if(rows->begin(), rows->end(),
                                 [&](const history::LocalHistoryVersion& v) { return v.id == edited_id; });
  ASSERT_NE(edited_row, rows->end());
  EXPECT_EQ(edited_row->note, note) << "the archive misses the killed edit";
  EXPECT_EQ(listed_ids(root, drive_id, file).size(), 2u);
}

// A batch's save whose retention dropped the file's oldest version, killed before the
// archive heard of it: the archive still has that version's rows. The start's check of
// the batch's notice must bring the archive to the document whether the new version's
// bytes reached the disk or were lost (as in a power cut; the check takes it out and
// the catch-up records the working file again).
TEST(ArchiveAfterKilledSave, AVersionAKilledBatchsRetentionDroppedLeavesTheArchiveAtTheStart) {
  for (const bool bytes_lost : {false, true}) {
    SCOPED_TRACE(bytes_lost ? "the new version's bytes lost" : "the new version whole");
    testing::TempFolder home;
    testing::TempFolder drive_folder;
    fs::path root;
    std::string drive_id;
    ASSERT_NO_FATAL_FAILURE(make_root_with_local_drive(home.path() / "data" / kAppIdentifier, drive_folder.path(),
                                                       root, drive_id, true));
    const std::string file = "poster.psd";
    ASSERT_TRUE(app_preferences_update(root, [](AppPreferences& p) {
      p.max_versions_per_file = 10;
      return true;
    }).ok());
    // Ten saves the archive heard of, by a process that ends.
    const pid_t earlier = ::fork();
    ASSERT_GE(earlier, 0);
    if (earlier == 0) {
      auto state = make_app_state(root);
      state->services = make_program_services(nullptr, true);
      for (int i = 0; i < 10; ++i) {
        capture::RecordVersionRequest request = saved_request(drive_id, file);
        request.content = "save " + std::to_string(i) + " of " + file;
        if (!capture::record_local_version(*state, request).ok()) ::_exit(6);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::set<std::string> before;
    {
      auto doc = history::local_history_load(root, drive_id, file);
      ASSERT_TRUE(doc.ok());
      ASSERT_EQ(doc->versions.size(), 10u);
      for (const auto& v : doc->versions) before.insert(v.id);
    }
    fs::create_directories((drive_folder.path() / file).parent_path());
    std::ofstream(drive_folder.path() / file, std::ios::binary) << saved_bytes(file);

    const KilledSave batch{"a batch of captures", {file}, true, true};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_and_be_killed(root, drive_id, batch);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::string dropped;
    {
      auto doc = history::local_history_load(root, drive_id, file);
      ASSERT_TRUE(doc.ok());
      ASSERT_EQ(doc->versions.size(), 10u) << "retention dropped one";
      std::set<std::string> after;
      for (const auto& v : doc->versions) after.insert(v.id);
      for (const std::string& id : before)
        if (!after.contains(id)) dropped = id;
      ASSERT_FALSE(dropped.empty());
      if (bytes_lost) {
        const auto newest = std::max_element(
            doc->versions.begin(), doc->versions.end(),
            [](const history::LocalHistoryVersion& a, const history::LocalHistoryVersion& b) {
              return a.timestamp_ms < b.timestamp_ms;
            });
        ASSERT_FALSE(before.contains(newest->id));
        auto stored = resolve_data_path(root, newest->snapshot_rel);
        ASSERT_TRUE(stored.ok());
        fs::resize_file(*stored, 0);
      }
    }

    SetupContext ctx;
    ASSERT_NO_FATAL_FAILURE(start_over_root(ctx, root, true));
    std::vector<std::string> doc_ids;
    const auto document_ids = [&] {
      std::vector<std::string> ids;
      auto doc = history::local_history_load(root, drive_id, file);
      if (doc.ok())
        for (const auto& v : doc->versions) ids.push_back(v.id);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    // Settled once no notice or ledger is left and the working file's bytes are a
    // version again.
    const bool settled = testing::wait_for_folder_change(
        root / "Metadata",
        [&] {
          if (archive::timeline_archive_pending_exists(root) || fs::exists(root / capture::kUnsyncedCapturesRel))
            return false;
          doc_ids = document_ids();
          return doc_ids.size() == 10u && archived_ids(*ctx.state, drive_id, file) == doc_ids;
        },
        std::chrono::seconds(30));
    ctx.local_watcher.reset();
    EXPECT_TRUE(settled);
    doc_ids = document_ids();
    EXPECT_EQ(archived_ids(*ctx.state, drive_id, file), doc_ids) << "the archive names what no document holds";
    EXPECT_EQ(stub_ids(root, drive_id, file), doc_ids);
    const std::vector<std::string> archived = archived_ids(*ctx.state, drive_id, file);
    EXPECT_EQ(std::count(archived.begin(), archived.end(), dropped), 0) << "the dropped version's rows stay";
  }
}

// The recent-files listing puts back a version its document lost and the index still
// lists, and the archive hears of it only at the back-fill's end: a kill there must not
// leave the archive without it until the file's next save.
TEST(ArchiveAfterKilledSave, TheStartBringsTheArchiveBackToAVersionTheRecentFilesBackFillPutBack) {
  testing::TempFolder base;
  testing::TempFolder drive_folder;
  fs::path root;
  std::string drive_id;
  ASSERT_NO_FATAL_FAILURE(make_root_with_local_drive(base.path(), drive_folder.path(), root, drive_id, false));
  const std::string file = "cover.psd";

  // A save the archive heard of; then the index lists a second version of the file
  // (an hour later) that its document does not hold.
  std::string saved_id;
  {
    auto state = make_app_state(root);
    state->services = make_program_services(nullptr, true);
    auto recorded = capture::record_local_version(*state, saved_request(drive_id, file));
    ASSERT_TRUE(recorded.ok());
    auto doc = history::local_history_load(root, drive_id, file);
    ASSERT_TRUE(doc.ok());
    ASSERT_EQ(doc->versions.size(), 1u);
    saved_id = doc->versions.front().id;
    ASSERT_EQ(archived_ids(*state, drive_id, file), std::vector<std::string>{saved_id});
  }
  const std::string listed_id = "ev_listed_only";
  {
    auto index = history::history_index_load(root);
    ASSERT_TRUE(index.ok());
    auto item = std::find_if(index->recent.begin(), index->recent.end(),
                             [&](const history::RecentFileItem& i) { return i.id == saved_id; });
    ASSERT_NE(item, index->recent.end());
    history::RecentFileItem listed = *item;
    listed.id = listed_id;
    listed.timestamp_ms += 3'600'000;
    listed.reason = "manual_backup";
    index->recent.insert(index->recent.begin(), listed);
    ASSERT_TRUE(history::history_index_json_write(root, *index).ok());
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto state = make_app_state(root);
    state->services = make_program_services(nullptr, true);
    auto real = state->services->find_shared<history::TimelineArchiveHooks>();
    if (!real) ::_exit(3);
    state->services->provide<history::TimelineArchiveHooks>(std::make_shared<KilledAtTheArchive>(real));
    (void)history::history_list_recent_files_core(*state, std::nullopt, 10);
    ::_exit(0);  // not killed: the archive was never called
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended otherwise: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  std::vector<std::string> both{listed_id, saved_id};
  std::sort(both.begin(), both.end());
  {
    auto doc = history::local_history_load(root, drive_id, file);
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> ids;
    for (const auto& v : doc->versions) ids.push_back(v.id);
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids, both) << "the back-fill's write landed";
  }
  EXPECT_TRUE(archive::timeline_archive_pending_exists(root)) << "nothing answers for the archive's rows";

  SetupContext ctx;
  ASSERT_NO_FATAL_FAILURE(start_over_root(ctx, root, false));
  EXPECT_TRUE(testing::wait_for_folder_change(
      root / "Metadata", [&] { return !archive::timeline_archive_pending_exists(root); }, std::chrono::seconds(60)));
  EXPECT_EQ(archived_ids(*ctx.state, drive_id, file), both);
  EXPECT_EQ(stub_ids(root, drive_id, file).size(), 2u);
}

// The program's local watcher killed in the middle of a burst of new files, its turns
// small so that a turn's flushes are cut short while others were written: after the
// start, every file has its one version, the archive its rows, the catalogue its stubs,
// and the index's recent items name every file once (a flush writes the index last,
// so the kill leaves documents the index does not tell of, and the start tells it).
TEST(ArchiveAfterKilledSave, AWatcherKilledInTheMiddleOfABurstLeavesEveryFileItsVersionRowsAndStubsAfterTheStart) {
  constexpr int kBurst = 1200;
  testing::TempFolder base;
  testing::TempFolder drive_folder;
  fs::path root;
  std::string drive_id;
  ASSERT_NO_FATAL_FAILURE(make_root_with_local_drive(base.path(), drive_folder.path(), root, drive_id, true));
  const auto name_of = [](int n) { return "burst/f" + std::to_string(n % 12) + "/file-" + std::to_string(n) + ".txt"; };
  for (int n = 0; n < kBurst; ++n) {
    fs::create_directories((drive_folder.path() / name_of(n)).parent_path());
    std::ofstream(drive_folder.path() / name_of(n), std::ios::binary) << saved_bytes(name_of(n));
  }
  const auto listed_burst = [&] {
    auto index = history::history_index_load(root);
    return index.ok() ? index->recent.size() : size_t{0};
  };

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto state = make_app_state(root);
    state->services = make_program_services(nullptr, true);
    watch::LocalWatcherOptions options;
    options.turn_settle_max = 150;
    watch::LocalWatcherThread watcher(state, std::move(options));
    for (;;) ::pause();  // until the kill
  }
  // Once two turns' flushes have written the index, while the burst goes on...
  size_t listed = 0;
  const fs::path index_folder = (root / history::kHistoryIndexRel).parent_path();
  (void)testing::wait_for_folder_change(
      index_folder,
      [&] {
        listed = listed_burst();
        return listed >= 300;
      },
      std::chrono::seconds(120));
  // ... it is killed while captures it has written wait for their flush (more files
  // have a document than the index lists), each new file's history folder made in the
  // drive's folder telling of the next capture.
  std::optional<fs::path> documents_folder;
  if (auto drives = list_sub_folders(history_root(root) / "local"); drives.ok() && drives->size() == 1)
    documents_folder = drives->front();
  size_t documents = 0;
  bool killed = false;
  (void)(documents_folder && testing::wait_for_folder_change(
                                 *documents_folder,
                                 [&] {
                                   listed = listed_burst();
                                   documents = 0;
                                   std::error_code ec;
                                   for (const auto& entry : fs::directory_iterator(*documents_folder, ec))
                                     if (fs::exists(entry.path() / "history.json")) ++documents;
                                   if (listed >= static_cast<size_t>(kBurst)) return true;
                                   if (documents <= listed) return false;
                                   // Killed at once: the flush has the least time to list them.
                                   killed = ::kill(child, SIGKILL) == 0;
                                   return true;
                                 },
                                 std::chrono::seconds(60)));
  if (!killed) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_GE(listed, 300u) << "no turn of the burst ended before the time ran out";
  // A starved observer may see the burst only once it is all listed, or see documents
  // unlisted just before their flush ends: the start must then still leave every file
  // whole, which is asserted below all the same.
  if (!killed || listed >= static_cast<size_t>(kBurst))
    std::cerr << "note: the kill did not come while captures waited for their flush (" << documents
              << " documents, " << listed << " listed); only the start's recovery is checked" << std::endl;

  // The program starts over the same data root and catches the rest up.
  SetupContext ctx;
  ASSERT_NO_FATAL_FAILURE(start_over_root(ctx, root, true));
  EXPECT_TRUE(testing::wait_for_folder_change(
      root / "Metadata",
      [&] {
        if (archive::timeline_archive_pending_exists(root) || fs::exists(root / capture::kUnsyncedCapturesRel))
          return false;
        for (int n = 0; n < kBurst; ++n)
          if (!history::local_history_load(root, drive_id, name_of(n)).ok()) return false;
        return true;
      },
      std::chrono::seconds(180)));
  ctx.local_watcher.reset();
  std::vector<std::string> wrong;
  std::set<std::string> versions;
  for (int n = 0; n < kBurst; ++n) {
    const std::string file = name_of(n);
    auto doc = history::local_history_load(root, drive_id, file);
    std::vector<std::string> ids;
    if (doc.ok())
      for (const auto& v : doc->versions) ids.push_back(v.id);
    versions.insert(ids.begin(), ids.end());
    if (ids.size() != 1 || archived_ids(*ctx.state, drive_id, file) != ids || stub_ids(root, drive_id, file) != ids)
      wrong.push_back(file + " (" + std::to_string(ids.size()) + " versions, " +
                      std::to_string(archived_ids(*ctx.state, drive_id, file).size()) + " rows, " +
                      std::to_string(stub_ids(root, drive_id, file).size()) + " stubs)");
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " files, the first " << wrong.front();
  // Each file once among the recent items, under its version's id: the recent files
  // and the duplicate checks see every save made before the kill.
  auto index = history::history_index_load(root);
  ASSERT_TRUE(index.ok());
  std::set<std::string> indexed;
  for (const auto& item : index->recent) {
    EXPECT_TRUE(indexed.insert(item.file_name).second) << item.file_name;
    EXPECT_TRUE(versions.contains(item.id)) << item.file_name << " listed under " << item.id;
  }
  std::vector<std::string> unlisted;
  for (int n = 0; n < kBurst; ++n)
    if (!indexed.contains(name_of(n))) unlisted.push_back(name_of(n));
  EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " of " << kBurst << " files not among the recent items, the first "
                                << unlisted.front();
}

}  // namespace
}  // namespace kelvo
