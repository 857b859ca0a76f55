// Killing a real capturing process (kelvo-invoke running a checkpoint or a restore of a
// file of several MiB) with SIGKILL at the moment one of its temporary files exists:
// the stored snapshot or chunk being written, the restored content being rebuilt or
// waiting beside the working file for its backup. After each kill every history
// document loads, every recorded version gives back exactly its content, the start-up
// clean-up and the next capture leave no temporary anywhere, and that capture works.
// Then the damage a crash or a bad disk leaves in a history document: the document is
// set aside and repaired, no stored version is lost, and no damaged content is given
// back as if it were whole.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "core/app_state.h"
#include "core/data_paths.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/drive_folder_temp_names.h"
#include "history/index/archive_catalog_file.h"
#include "history/records/archive_activity_catalog.h"
#include "history/location/storage_pools_config.h"
#include "history_commands/maintenance/leftover_temporaries.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kSnapshotBytes = 8u << 20;  // under the delta policy's 10 MiB: a snapshot
constexpr size_t kDeltaBytes = 12u << 20;    // stored as chunks
constexpr int kAttempts = 6;
constexpr auto kProcessLimit = std::chrono::seconds(40);

// Bytes no two calls share, cheap to make: a counter woven through the whole length.
std::string distinct_bytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(x >> (8 * b));
  }
  return out;
}

// Where a watched temporary appeared.
struct SeenTemp {
  fs::path path;
};

// The folders watched for a temporary's appearance (inotify), with the test of its name.
class TempWatch {
 public:
  TempWatch() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~TempWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  TempWatch(const TempWatch&) = delete;
  TempWatch& operator=(const TempWatch&) = delete;

  bool add(const fs::path& folder) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    if (wd < 0) return false;
    folders_[wd] = folder;
    return true;
  }
  int fd() const { return fd_; }

  // The first new entry whose name `wanted` accepts among the events ready now.
  std::optional<SeenTemp> take(const std::function<bool(const std::string&)>& wanted) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
        const std::string name = event->name;
        if (wanted(name)) return SeenTemp{folders_[event->wd] / name};
      }
    }
  }

 private:
  int fd_;
  std::map<int, fs::path> folders_;
};

// One way of stopping a capturing process: what it runs, where its temporary appears,
// and how that temporary is named.
struct KillPoint {
  std::string name;
  std::string file;                    // the drive's file it works on
  bool restore = false;                // a restore of the file's first version, else a checkpoint
  std::string watched;                 // "history": the file's history folder; "chunks": its chunk folders;
                                       // "drive": the drive folder
  std::function<bool(const std::string&)> is_temp;
};

bool is_snapshot_temp(const std::string& name) {
  return name.starts_with("ev_") && name.find(".tmp.") != std::string::npos;
}
bool is_chunk_temp(const std::string& name) { return name.size() > 69 && name.substr(64, 5) == ".tmp."; }
bool is_rebuilt_restore(const std::string& name) {
  auto temp = history::parse_drive_folder_temp_name(name);
  return temp && temp->writer_pids.size() == 2;
}
bool is_placed_restore(const std::string& name) {
  auto temp = history::parse_drive_folder_temp_name(name);
  return temp && temp->writer_pids.size() == 1;
}

class CaptureCrashTest : public ::testing::Test {
 protected:
  std::vector<std::string> environment() const {
    return {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
            "XDG_RUNTIME_DIR=" + home_.path().string(), "HOME=" + home_.path().string(),
            "KELVO_INVOKE_MEMORY_KEYRING=1"};
  }
  json invoked(const std::string& command, const json& args) {
    testing::ProcessRun run = testing::run_process({KELVO_INVOKE_PATH, command, args.dump()}, environment(),
                                                   home_.path());
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    return run.exit_code == 0 ? json::parse(run.out) : json();
  }
  // Starts kelvo-invoke without waiting for it; -1 when it could not start.
  pid_t start_invoke(const std::string& command, const json& args) {
    std::vector<std::string> argv = {KELVO_INVOKE_PATH, command, args.dump()};
    std::vector<std::string> env = environment();
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const fs::path out = home_.path() / "killed-out.txt";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  fs::path data_root() const { return home_.path() / "data" / "app.kelvo.desktop" / "KELVO"; }
  std::shared_ptr<AppState> state() const { return make_app_state(data_root()); }
  fs::path history_folder(const std::string& file) const {
    return *resolve_data_path(data_root(), history::local_history_dir_rel_path(drive_, file));
  }

  // Gives the working file new content and notes it as content a version may hold.
  void put_working(const std::string& file, size_t size) {
    const std::string bytes = distinct_bytes(size, ++seed_);
    known_[sha256_hex(bytes)] = bytes.size();
    testing::put(folder_.path() / file, bytes);
  }
  json checkpoint_args(const std::string& file) const { return {{"driveId", drive_}, {"fileName", file}}; }
  json restore_args(const std::string& file) const {
    return {{"driveId", drive_}, {"fileName", file}, {"versionId", first_version_.at(file)}, {"mode", "overwrite"}};
  }

  // Runs `point` once and kills it as soon as its temporary appears; the temporary's
  // path when the kill found it still there.
  std::optional<fs::path> run_and_kill(const KillPoint& point) {
    TempWatch watch;
    if (point.watched == "drive") {
      EXPECT_TRUE(watch.add(folder_.path()));
    } else if (point.watched == "history") {
      EXPECT_TRUE(watch.add(history_folder(point.file)));
    } else {
      // Every prefix folder of the chunk store, made ahead so that each is watched.
      for (int prefix = 0; prefix < 256; ++prefix) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", prefix);
        const fs::path folder = history_folder(point.file) / "chunks" / hex;
        fs::create_directories(folder);
        EXPECT_TRUE(watch.add(folder));
      }
    }
    const pid_t pid = point.restore ? start_invoke("restore_local_history_version", restore_args(point.file))
                                    : start_invoke("history_create_user_checkpoint", checkpoint_args(point.file));
    EXPECT_GT(pid, 0);
    if (pid <= 0) return std::nullopt;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::optional<SeenTemp> seen;
    bool exited = false;
    const auto until = SteadyClock::now() + kProcessLimit;
    while (!seen && !exited && SteadyClock::now() < until) {
      pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
      // Without a pidfd the child's end is looked at between waits of 20 ms.
      ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? 1000 : 20);
      seen = watch.take(point.is_temp);
      if (seen) ::kill(pid, SIGKILL);
      if (!seen) exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0) ::close(pidfd);
    if (!seen || !fs::exists(fs::symlink_status(seen->path))) return std::nullopt;
    return seen->path;
  }

  // Every history document of the drive loads, and every version in it gives back
  // exactly one of the contents its file held, as its hash says.
  void expect_every_version_whole(const std::string& when) {
    SCOPED_TRACE(when);
    const auto pools = history::load_history_storage_pools_config(data_root());
    size_t documents = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data_root() / "History" / "local")) {
      if (entry.path().filename() != "history.json") continue;
      ++documents;
      auto doc = history::local_history_read_abs(entry.path());
      ASSERT_TRUE(doc.ok()) << entry.path() << ": " << doc.error().message;
      for (const auto& v : doc->versions) {
        SCOPED_TRACE(doc->file_name + " " + v.id);
        ASSERT_TRUE(v.content_hash.has_value());
        auto bytes = history::materialize_version_in_memory(data_root(), pools,
                                                            {v.snapshot_rel, v.storage_pool_id, v.content_hash});
        ASSERT_TRUE(bytes.ok()) << bytes.error().message;
        EXPECT_EQ(sha256_hex(*bytes), *v.content_hash);
        EXPECT_EQ(known_.count(*v.content_hash), 1u) << "a content no file ever held";
        EXPECT_EQ(bytes->size(), v.size_bytes);
      }
    }
    EXPECT_EQ(documents, first_version_.size());
  }

  // The temporaries of every kind anywhere in the data root and the drive folder.
  std::vector<fs::path> temporaries_left() const {
    std::vector<fs::path> found;
    for (const fs::path& top : {data_root(), folder_.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp.") != std::string::npos || history::parse_drive_folder_temp_name(name))
          found.push_back(entry.path());
      }
    }
    return found;
  }

  // The error code a failed kelvo-invoke run printed last.
  std::string rejected(const std::string& command, const json& args) {
    testing::ProcessRun run = testing::run_process({KELVO_INVOKE_PATH, command, args.dump()}, environment(),
                                                   home_.path());
    EXPECT_NE(run.exit_code, 0) << command << " succeeded: " << run.out;
    std::string err = run.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    const size_t line = err.rfind('\n');
    return line == std::string::npos ? err : err.substr(line + 1);
  }
  std::string add_drive() {
    return invoked("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"},
                                               {"localMountPath", folder_.path().string()}}}})["id"];
  }
  // A new version of `file` with new content; its id.
  std::string capture(const std::string& file, size_t size) {
    put_working(file, size);
    const json made = invoked("history_create_user_checkpoint", checkpoint_args(file));
    if (!first_version_.count(file)) first_version_[file] = made.value("id", "");
    return made.value("id", "");
  }
  fs::path document_of(const std::string& file) const { return history_folder(file) / "history.json"; }
  // The ids of the file's versions, sorted.
  std::vector<std::string> version_ids(const std::string& file) const {
    std::vector<std::string> ids;
    auto doc = history::local_history_read_abs(document_of(file));
    if (doc.ok()) {
      for (const auto& v : doc->versions) ids.push_back(v.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The timeline archive goes, with every row it kept (the next program makes an empty one).
  void forget_archive() const {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      fs::remove(data_root() / "Metadata" / (std::string("timeline_archive.db") + suffix));
  }
  fs::path catalogue_part_of(const std::string& file) const {
    return *resolve_data_path(data_root(), history::archive_catalog_part_rel(drive_, file));
  }
  // The file's part of the catalogue goes, with its stubs.
  void forget_catalogue(const std::string& file) const {
    fs::remove(catalogue_part_of(file));
    fs::remove(history::archive_catalog_journal_path(catalogue_part_of(file)));
  }

  testing::TempFolder home_;
  testing::TempFolder folder_;
  std::string drive_;
  std::map<std::string, std::string> first_version_;
  std::map<std::string, uint64_t> known_;  // content hash -> size
  uint64_t seed_ = 0;
};

TEST_F(CaptureCrashTest, AProcessKilledWhileATemporaryExistsLeavesWholeVersionsAndNoTemporary) {
  const auto started = SteadyClock::now();
  drive_ = invoked("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"},
                                               {"localMountPath", folder_.path().string()}}}})["id"];
  ASSERT_FALSE(drive_.empty());
  for (const auto& [file, size] : {std::pair{"small.bin", kSnapshotBytes}, std::pair{"large.bin", kDeltaBytes}}) {
    put_working(file, size);
    first_version_[file] = invoked("history_create_user_checkpoint", checkpoint_args(file))["id"];
    ASSERT_FALSE(first_version_[file].empty());
  }
  const std::map<std::string, size_t> sizes = {{"small.bin", kSnapshotBytes}, {"large.bin", kDeltaBytes}};

  const KillPoint points[] = {
      {"checkpoint writing its snapshot", "small.bin", false, "history", is_snapshot_temp},
      {"checkpoint writing its chunks", "large.bin", false, "chunks", is_chunk_temp},
      {"restore rebuilding a snapshot beside the file", "small.bin", true, "drive", is_rebuilt_restore},
      {"restore rebuilding chunks beside the file", "large.bin", true, "drive", is_rebuilt_restore},
      {"restore waiting beside the file for its backup", "small.bin", true, "drive", is_placed_restore},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    std::optional<fs::path> killed_at;
    for (int attempt = 0; attempt < kAttempts && !killed_at; ++attempt) {
      put_working(point.file, sizes.at(point.file));
      killed_at = run_and_kill(point);
    }
    ASSERT_TRUE(killed_at.has_value()) << "the process never stopped while its temporary existed";

    expect_every_version_whole("after the kill");
    (void)history_commands::remove_leftover_drive_temporaries(*state());
    // The next capture of the file works, and its save clears the file's folders.
    put_working(point.file, sizes.at(point.file));
    const json next = invoked("history_create_user_checkpoint", checkpoint_args(point.file));
    EXPECT_TRUE(next["id"].is_string());
    expect_every_version_whole("after the next capture");
    EXPECT_EQ(temporaries_left(), std::vector<fs::path>{});
  }
  const auto seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  std::printf("[crash test] %zu kill points in %.1f s\n", std::size(points), seconds);
}

// One flipped bit in what a document says it is the history of: the next capture sets
// the document aside and repairs it, and every version (with the hash it was stored
// with) is still there beside the new one.
TEST_F(CaptureCrashTest, ADocumentNamingAnotherFileIsRepairedAndLosesNoVersion) {
  drive_ = add_drive();
  ASSERT_FALSE(drive_.empty());
  const struct {
    std::string file;
    std::string field;
  } cases[] = {{"name.bin", "fileName"}, {"drive.bin", "driveId"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::vector<std::string> before = {capture(c.file, 4096), capture(c.file, 5000)};
    ASSERT_EQ(version_ids(c.file), sorted(before));
    json doc = json::parse(testing::slurp(document_of(c.file)));
    std::string named = doc[c.field];
    named[0] = static_cast<char>(named[0] ^ 1);
    doc[c.field] = named;
    testing::put(document_of(c.file), doc.dump());

    const std::string next = capture(c.file, 6000);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(version_ids(c.file), sorted({before[0], before[1], next}));
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(history_folder(c.file)))
      kept = kept || entry.path().filename().string().starts_with("history.json.corrupt");
    EXPECT_TRUE(kept) << "the damaged document is kept aside";
  }
  expect_every_version_whole("after the repairs");
}

// A document cut short, then a stored snapshot damaged: the version whose hash the
// cut document still held is refused as damaged, and one whose hash is lost is given
// back only with the word that it could not be checked.
TEST_F(CaptureCrashTest, ACutDocumentKeepsItsHashesAndAVersionWithoutOneIsNeverAPlainSuccess) {
  drive_ = add_drive();
  ASSERT_FALSE(drive_.empty());
  const std::string file = "poster.bin";
  std::map<std::string, std::string> bytes_of;
  for (size_t size : {4096u, 5000u, 6000u}) {
    const std::string id = capture(file, size);
    bytes_of[id] = testing::slurp(folder_.path() / file);
  }
  std::vector<std::string> all;
  for (const auto& [id, bytes] : bytes_of) all.push_back(id);
  ASSERT_EQ(version_ids(file), all);
  auto doc = history::local_history_read_abs(document_of(file));
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->versions.size(), 3u);
  // The version written first in the document stays whole in the cut one; the last
  // one written is cut away.
  const auto kept = doc->versions.front();
  const auto lost = doc->versions.back();
  ASSERT_TRUE(kept.content_hash.has_value());

  const std::string text = testing::slurp(document_of(file));
  const size_t kept_hash_at = text.find(*kept.content_hash);
  ASSERT_NE(kept_hash_at, std::string::npos);
  const size_t cut = text.find("\"" + doc->versions[1].id + "\"", kept_hash_at);
  ASSERT_NE(cut, std::string::npos);
  ASSERT_LT(text.find("\"" + kept.id + "\""), cut);
  testing::put(document_of(file), text.substr(0, cut));
  // The rows of the timeline archive and the catalogue's stubs are gone too: the hash
  // of the version cut away is found nowhere.
  forget_archive();
  forget_catalogue(file);
  // The kept version's snapshot gets one byte changed, its length kept.
  const fs::path snapshot = *resolve_data_path(data_root(), kept.snapshot_rel);
  std::string stored = testing::slurp(snapshot);
  ASSERT_FALSE(stored.empty());
  stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x20);
  fs::permissions(snapshot, fs::perms::owner_write, fs::perm_options::add);
  testing::put(snapshot, stored);
  const std::string working = testing::slurp(folder_.path() / file);

  const json restore_kept = {{"driveId", drive_}, {"fileName", file}, {"versionId", kept.id}, {"mode", "overwrite"}};
  EXPECT_EQ(rejected("restore_local_history_version", restore_kept), "version_content_corrupt");
  EXPECT_EQ(testing::slurp(folder_.path() / file), working) << "the working file is untouched";
  EXPECT_EQ(version_ids(file), all) << "the repair kept every version";
  auto repaired = history::local_history_read_abs(document_of(file));
  ASSERT_TRUE(repaired.ok());
  for (const auto& v : repaired->versions) {
    if (v.id == kept.id) {
      EXPECT_EQ(v.content_hash, kept.content_hash);
    }
  }

  // The hash of the version cut away is lost: its content comes back, said to be
  // unchecked.
  const json restored = invoked("restore_local_history_version",
                                {{"driveId", drive_}, {"fileName", file}, {"versionId", lost.id}, {"mode", "new_file"}});
  EXPECT_EQ(restored.value("contentUnverified", false), true) << restored.dump();
  EXPECT_EQ(testing::slurp(fs::path(restored.value("restoredPath", ""))), bytes_of[lost.id]);
  // Opened in its application, it is said to be unchecked too, in the reply and the
  // activity entry; the damaged version is never opened.
  const json opened = invoked("open_history_version_in_default_app",
                              {{"driveId", drive_}, {"fileName", file}, {"versionId", lost.id}, {"forceIsolated", true}});
  EXPECT_EQ(opened.value("contentUnverified", false), true) << opened.dump();
  EXPECT_EQ(testing::slurp(fs::path(opened.value("openedPath", ""))), bytes_of[lost.id]);
  bool entry_says_unverified = false;
  for (const json& entry : invoked("activity_list", {{"limit", 20}})) {
    if (entry.value("kind", "") == "os.open_history_version.ok" && entry["meta"].value("versionId", "") == lost.id) {
      entry_says_unverified = entry["meta"].value("contentUnverified", false);
    }
  }
  EXPECT_TRUE(entry_says_unverified);
  EXPECT_EQ(rejected("open_history_version_in_default_app",
                     {{"driveId", drive_}, {"fileName", file}, {"versionId", kept.id}, {"forceIsolated", true}}),
            "version_content_corrupt");
  // It is never made a new version, which would carry a hash of its own as if checked.
  EXPECT_EQ(rejected("history_inject_version", {{"driveId", drive_}, {"fileName", file}, {"sourceVersionId", lost.id}}),
            "version_content_unverified");
  EXPECT_EQ(version_ids(file), all);
}

// A document emptied or zeroed holds no hash at all, and a full snapshot has no
// manifest to compute one from: the repair takes them from the timeline archive's
// rows and the catalogue's stubs of the file, either one alone being enough. A damaged
// snapshot is then refused as damaged and a whole one restored as a plain success. A
// stub of another file naming the same version is never believed, nor a row and a stub
// that disagree: the version stays unchecked, and is said to be.
TEST_F(CaptureCrashTest, ADocumentWithNoHashLeftTakesThemFromTheArchiveAndTheCatalogue) {
  drive_ = add_drive();
  ASSERT_FALSE(drive_.empty());
  struct Case {
    std::string name;
    bool zeroed;             // else emptied
    bool archive;            // the archive's rows are kept
    bool catalogue;          // the file's catalogue part is kept
    bool other_files_stub;   // a stub of another file names the version, with another hash
    bool disagreeing_stub;   // the file's own stub of the version gives another hash than its row
  };
  const Case cases[] = {
      {"emptied, both kept", false, true, true, false, false},
      {"zeroed, the archive alone", true, true, false, false, false},
      {"emptied, the catalogue alone", false, false, true, false, false},
      {"zeroed, only another file's stub", true, false, false, true, false},
      {"emptied, the row and the stub disagree", false, true, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "snapshot-" + std::to_string(++n) + ".bin";
    const std::string damaged = capture(file, 4096);
    const std::string whole = capture(file, 5000);
    ASSERT_FALSE(damaged.empty());
    ASSERT_FALSE(whole.empty());
    const std::string whole_bytes = testing::slurp(folder_.path() / file);
    auto doc = history::local_history_read_abs(document_of(file));
    ASSERT_TRUE(doc.ok());
    std::map<std::string, history::LocalHistoryVersion> by_id;
    for (const auto& v : doc->versions) by_id[v.id] = v;
    ASSERT_EQ(by_id.at(damaged).commit_kind.value_or(""), "snapshot");
    ASSERT_EQ(by_id.at(whole).commit_kind.value_or(""), "snapshot");
    // The catalogue keeps each version's hash beside its stub.
    const json part = json::parse(testing::slurp(catalogue_part_of(file)));
    const json& stubs = part["fileVersions"][history::archive_catalog_file_key(drive_, file)];
    ASSERT_EQ(stubs.size(), 2u) << part.dump();
    for (const json& stub : stubs) EXPECT_EQ(stub.value("content_hash", ""), *by_id.at(stub["version_id"]).content_hash);

    if (!c.archive) forget_archive();
    if (!c.catalogue) forget_catalogue(file);
    if (c.other_files_stub) {
      json other = json::object();
      other["fileVersions"][history::archive_catalog_file_key(drive_, "other.bin")] = json::array(
          {{{"version_id", whole}, {"timestamp_ms", by_id.at(whole).timestamp_ms}, {"annotated", false},
            {"content_hash", sha256_hex("another file's content")}}});
      fs::create_directories(catalogue_part_of(file).parent_path());
      testing::put(catalogue_part_of(file), other.dump());
    }
    if (c.disagreeing_stub) {
      json changed = part;
      for (json& stub : changed["fileVersions"][history::archive_catalog_file_key(drive_, file)]) {
        if (stub["version_id"] == whole) stub["content_hash"] = sha256_hex("other content");
      }
      testing::put(catalogue_part_of(file), changed.dump());
    }
    // Only the file's own rows and stubs, agreeing, are believed.
    const bool believed = !c.other_files_stub && !c.disagreeing_stub;
    const std::string text = testing::slurp(document_of(file));
    testing::put(document_of(file), c.zeroed ? std::string(text.size(), '\0') : std::string());
    // The older version's snapshot gets one byte changed, its length kept.
    const fs::path snapshot = *resolve_data_path(data_root(), by_id.at(damaged).snapshot_rel);
    std::string stored = testing::slurp(snapshot);
    stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x20);
    fs::permissions(snapshot, fs::perms::owner_write, fs::perm_options::add);
    testing::put(snapshot, stored);
    const std::string working = testing::slurp(folder_.path() / file);

    const json restore_damaged = {{"driveId", drive_}, {"fileName", file}, {"versionId", damaged}, {"mode", "overwrite"}};
    const json restore_whole = {{"driveId", drive_}, {"fileName", file}, {"versionId", whole}, {"mode", "new_file"}};
    if (believed) {
      EXPECT_EQ(rejected("restore_local_history_version", restore_damaged), "version_content_corrupt");
      EXPECT_TRUE(testing::slurp(folder_.path() / file) == working) << "the working file is untouched";
      const json restored = invoked("restore_local_history_version", restore_whole);
      EXPECT_FALSE(restored.contains("contentUnverified")) << restored.dump();
      EXPECT_TRUE(testing::slurp(fs::path(restored.value("restoredPath", ""))) == whole_bytes);
    } else {
      const json restored = invoked("restore_local_history_version", restore_whole);
      EXPECT_EQ(restored.value("contentUnverified", false), true) << restored.dump();
      EXPECT_TRUE(testing::slurp(fs::path(restored.value("restoredPath", ""))) == whole_bytes);
    }
    EXPECT_EQ(version_ids(file), sorted({damaged, whole})) << "the repair kept every version";
    auto repaired = history::local_history_read_abs(document_of(file));
    ASSERT_TRUE(repaired.ok());
    for (const auto& v : repaired->versions) {
      if (believed || (c.disagreeing_stub && v.id == damaged)) {
        EXPECT_EQ(v.content_hash, by_id.at(v.id).content_hash) << v.id;
      } else {
        EXPECT_FALSE(v.content_hash.has_value()) << v.id;
      }
    }
  }
}

// A damaged drive registry (cut short, a garbled byte, zeroed, emptied) never ends the
// protection of its folders: the next program to read it keeps it aside and rebuilds it
// from what still reads and from the folder records, says so in the activity log and
// the protection summary, and the folders' saves are captured again.
TEST_F(CaptureCrashTest, AGarbledDriveRegistryIsRebuiltAndItsFoldersStayProtected) {
  testing::TempFolder second;
  const std::string work = invoked("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"},
                                                               {"localMountPath", folder_.path().string()}}}})["id"];
  const std::string photos = invoked("add_drive", {{"newDrive", {{"name", "Photos"}, {"type", "local"},
                                                                 {"localMountPath", second.path().string()}}}})["id"];
  ASSERT_FALSE(work.empty());
  ASSERT_FALSE(photos.empty());
  for (const std::string& id : {work, photos}) EXPECT_EQ(invoked("mount_drive", {{"id", id}})["mounted"], true);
  const fs::path registry = data_root() / "drives.json";
  const std::string whole = testing::slurp(registry);
  const size_t second_record = whole.find(photos);
  ASSERT_NE(second_record, std::string::npos);

  struct Damage {
    std::string name;
    std::function<std::string(std::string)> apply;
  };
  const Damage damages[] = {
      {"cut short in the second record", [&](std::string b) { return b.substr(0, second_record + 10); }},
      {"a garbled byte in the second record",
       [&](std::string b) { b[b.find("\"name\"", second_record)] = '\x9c'; return b; }},
      {"zeroed", [](std::string b) { return std::string(b.size(), '\0'); }},
      {"emptied", [](std::string) { return std::string(); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    testing::put(registry, damage.apply(whole));
    const json drives = invoked("get_drives", json::object());
    std::map<std::string, std::string> names;
    for (const json& d : drives) names[d["id"].get<std::string>()] = d["name"].get<std::string>();
    EXPECT_EQ(names, (std::map<std::string, std::string>{{work, "Work"}, {photos, "Photos"}}));
    for (const json& d : drives) {
      EXPECT_EQ(d["type"], "local");
      EXPECT_EQ(d["mounted"], true) << d.dump();
    }
    // The damaged file is kept aside, and the rebuild is said.
    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(data_root()))
      kept += entry.path().filename().string().starts_with("drives.json.corrupt.");
    EXPECT_GE(kept, 1u);
    const json activity = invoked("activity_list", {{"limit", 20}});
    ASSERT_TRUE(activity.is_array());
    ASSERT_FALSE(activity.empty());
    EXPECT_EQ(activity[0]["kind"], "drives.registry_rebuilt") << activity.dump();
    const json safety = invoked("history_get_safety_status", json::object());
    EXPECT_NE(safety["level"], "safe");
    EXPECT_NE(safety["subtitle"].get<std::string>().find("드라이브 목록"), std::string::npos) << safety.dump();

    // The folder's saves are still captured.
    drive_ = work;
    put_working("after.bin", 4096);
    EXPECT_TRUE(invoked("history_create_user_checkpoint", checkpoint_args("after.bin"))["id"].is_string());
  }
}

}  // namespace
}  // namespace kelvo
