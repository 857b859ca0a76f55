// The thumbnail priority commands through the real dispatcher, feeding a real
// thumbnail worker whose jobs the test records; and, through kelvo-invoke, captures
// that leave their thumbnails on disk before the process ends.
#include "history_commands/previews/thumb_priority_commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "previews/history_document_helpers.h"
#include "previews/preview_acceptance.h"
#include "previews/version_thumb_worker.h"
#include "support/diagnostic_log_lines.h"
#include "support/commands_fixture.h"
#include "support/image_test_files.h"
#include "support/process_run.h"
#include "support/psd_test_document.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ThumbPriorityCommandsTest : public testing::CommandsTest {
 protected:
  ThumbPriorityCommandsTest() {
    worker_ = std::make_shared<previews::VersionThumbWorker>(
        env_.state, [this](const AppState&, const previews::VersionThumbJob& job) {
          std::unique_lock guard(lock_);
          ran_.push_back(job);
          ran_changed_.notify_all();
          ran_changed_.wait(guard, [&] { return !held_; });
          return false;
        });
    env_.state->services->provide<previews::VersionThumbQueue>(worker_);
  }
  ~ThumbPriorityCommandsTest() override {
    release();
    worker_->stop();
  }
  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    ran_changed_.notify_all();
  }
  // Holds the worker busy with a capture-path job.
  void hold_worker_busy() {
    previews::version_thumb_enqueue(*env_.state, previews::VersionThumbJob{root_.path(), "d", "f", "busy", {}},
                                    previews::ThumbQueuePriority::normal);
    std::unique_lock guard(lock_);
    ASSERT_TRUE(ran_changed_.wait_for(guard, 10s, [&] { return !ran_.empty(); }));
  }
  std::vector<std::string> ran_after_drain() {
    release();
    EXPECT_TRUE(worker_->drain(10s));
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    for (const auto& job : ran_) ids.push_back(job.drive_id + "/" + job.file_name + "/" + job.version_id);
    return ids;
  }

  std::shared_ptr<previews::VersionThumbWorker> worker_;
  std::mutex lock_;
  std::condition_variable ran_changed_;
  bool held_ = true;
  std::vector<previews::VersionThumbJob> ran_;
};

TEST_F(ThumbPriorityCommandsTest, WarmQueuesTheValidIdsTrimmedInOrderAndSkipsTheRest) {
  hold_worker_busy();
  EXPECT_EQ(ok("history_warm_version_thumbs", {{"driveId", " d "}, {"fileName", "a.psd"},
                                               {"versionIds", {" A ", "", "path:/etc/x", std::string(8193, 'x'), "B"}}}),
            nullptr);
  EXPECT_EQ(ok("history_warm_version_thumbs",
                {{"driveId", "d"}, {"fileName", "a.psd"}, {"versionIds", nlohmann::json::array()}}),
            nullptr);
  EXPECT_EQ(worker_->queued(), 2u);
  EXPECT_EQ(ran_after_drain(), (std::vector<std::string>{"d/f/busy", "d/a.psd/A", "d/a.psd/B"}));
  EXPECT_FALSE(ran_.at(1).source_path.has_value());
}

TEST_F(ThumbPriorityCommandsTest, FocusOnAWarmedVersionMovesItBehindTheOthersAndBeforeCaptures) {
  hold_worker_busy();
  previews::version_thumb_enqueue(*env_.state, previews::VersionThumbJob{root_.path(), "d", "a.psd", "captured", {}},
                                  previews::ThumbQueuePriority::normal);
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 1; i <= 10; ++i) ids.push_back("v" + std::to_string(i));
  ok("history_warm_version_thumbs", {{"driveId", "d"}, {"fileName", "a.psd"}, {"versionIds", ids}});
  ok("history_focus_version_for_thumbs", {{"driveId", "d"}, {"fileName", "a.psd"}, {"versionId", "v7"}});
  std::vector<std::string> expected = {"d/f/busy"};
  for (int i : {1, 2, 3, 4, 5, 6, 8, 9, 10, 7}) expected.push_back("d/a.psd/v" + std::to_string(i));
  expected.push_back("d/a.psd/captured");
  EXPECT_EQ(ran_after_drain(), expected);
}

TEST_F(ThumbPriorityCommandsTest, RefusedArgumentsQueueNothing) {
  hold_worker_busy();
  const struct {
    const char* command;
    nlohmann::json args;
  } cases[] = {
      {"history_focus_version_for_thumbs", {{"driveId", "d"}, {"fileName", "a.psd"}, {"versionId", std::string(8193, 'v')}}},
      {"history_focus_version_for_thumbs", {{"driveId", "d"}, {"fileName", " \t "}, {"versionId", "v1"}}},
      {"history_focus_version_for_thumbs", {{"driveId", "d"}, {"fileName", "a.psd"}, {"versionId", "path:x"}}},
      {"history_focus_version_for_thumbs", {{"driveId", ""}, {"fileName", "a.psd"}, {"versionId", "v1"}}},
      {"history_warm_version_thumbs", {{"driveId", "d"}, {"fileName", ""}, {"versionIds", {"v1"}}}},
      {"history_warm_version_thumbs", {{"driveId", "d\x01"}, {"fileName", "a.psd"}, {"versionIds", {"v1"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected(c.command, c.args), "invalid_input") << c.args.dump();
  EXPECT_EQ(worker_->queued(), 0u);
}

// kelvo-invoke: a checkpoint of a PNG and of a PSD, each in a process of its own,
// ends only after the version's thumbnails are on disk and recorded.
class KelvoInvokeThumbsTest : public ::testing::Test {
 protected:
  testing::ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()}, environment(), home_.path());
  }
  std::vector<std::string> environment() const {
    return {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
            "XDG_RUNTIME_DIR=" + (home_.path() / "run").string(), "HOME=" + home_.path().string(),
            "KELVO_INVOKE_MEMORY_KEYRING=1"};
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path drive_folder() const { return home_.path() / "Studio"; }
  void SetUp() override {
    ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);
    ASSERT_TRUE(testing::register_only_drive(data_root(), testing::mounted_local_drive("studio", "Studio", drive_folder())));
  }
  testing::TempFolder home_;
};

TEST_F(KelvoInvokeThumbsTest, CapturedPngAndPsdHaveTheirThumbnailsWhenTheProcessEnds) {
  testing::PsdCompositeSpec psd;
  psd.width = 400;
  psd.height = 250;
  testing::put(drive_folder() / "poster.psd", testing::make_test_psd_composite(psd));
  testing::put(drive_folder() / "shot.png", testing::make_test_png(320, 240));
  const history::HistoryStoragePoolsConfig pools;
  for (const std::string name : {"shot.png", "poster.psd"}) {
    SCOPED_TRACE(name);
    auto run = invoke("history_create_user_checkpoint", {{"driveId", "studio"}, {"fileName", name}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(testing::slurp(data_root() / kDiagnosticLogRel).find("[perf] version_thumb_worker drive=studio file=" + name),
              std::string::npos)
        << "the timing line is in the data root's diagnostic log";
    EXPECT_EQ(run.err.find("[perf]"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("event history:timeline-changed {}"), std::string::npos) << run.err;
    const std::string id = nlohmann::json::parse(run.out)["id"];
    auto doc = history::local_history_load(data_root(), "studio", name);
    ASSERT_TRUE(doc.ok());
    ASSERT_EQ(doc->versions.size(), 1u);
    const auto& version = doc->versions[0];
    EXPECT_EQ(version.id, id);
    ASSERT_FALSE(version.thumb_rel.empty());
    auto thumb = previews::resolve_history_rel_path(data_root(), pools, version.thumb_rel, std::nullopt);
    ASSERT_TRUE(thumb.ok());
    EXPECT_TRUE(previews::is_valid_preview_png(testing::slurp(*thumb), name));
    // The frame: a Photoshop document's canvas, a picture's first rendering (enlarged to 640).
    EXPECT_EQ(doc->thumb_frame_w.value_or(0), name == "shot.png" ? 640u : 400u);
  }
}

TEST_F(KelvoInvokeThumbsTest, WarmingAPsdThatKeepsItsHeaderPictureDrawsItsComposite) {
  testing::PsdCompositeSpec psd;
  psd.width = 400;
  psd.height = 250;
  psd.thumbnail_resource = 1036;  // the capture keeps this header picture as the thumbnail
  testing::put(drive_folder() / "poster.psd", testing::make_test_psd_composite(psd));
  auto run = invoke("history_create_user_checkpoint", {{"driveId", "studio"}, {"fileName", "poster.psd"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string id = nlohmann::json::parse(run.out)["id"];
  auto doc = history::local_history_load(data_root(), "studio", "poster.psd");
  ASSERT_TRUE(doc.ok());
  const std::string rel = doc->versions.at(0).thumb_rel;
  ASSERT_FALSE(rel.empty());
  auto thumb = previews::resolve_history_rel_path(data_root(), {}, rel, std::nullopt);
  ASSERT_TRUE(thumb.ok());
  const std::string header_picture = testing::slurp(*thumb);

  testing::DiagnosticLogLines diagnostics(data_root());
  auto warm = invoke("history_warm_version_thumbs",
                     {{"driveId", "studio"}, {"fileName", "poster.psd"}, {"versionIds", {id}}});
  ASSERT_EQ(warm.exit_code, 0) << warm.err;
  EXPECT_EQ(warm.out, "null\n");
  EXPECT_NE(diagnostics.text().find("versionId=" + id + " attached=true"), std::string::npos) << diagnostics.text();
  const std::string composite = testing::slurp(*thumb);
  EXPECT_NE(composite, header_picture) << "drawn again from the composite";
  EXPECT_TRUE(previews::is_valid_preview_png(composite, "poster.psd"));
  auto after = history::local_history_load(data_root(), "studio", "poster.psd");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->versions.at(0).thumb_rel, rel) << "the recorded path stays";
}

// The first line kelvo-invoke writes to `out` (a pipe), waiting at most `limit`; none
// when it ends or the time runs out first.
std::optional<std::string> first_line_within(int out, std::chrono::milliseconds limit) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    text.append(buffer, size_t(n));
  }
  return text.substr(0, text.find('\n'));
}

// kelvo-invoke started on a checkpoint of `file_name` in the drive "studio" with `env`:
// its standard output is the pipe `out` hands back, its standard error goes to `err`.
// The process id, or 0 when it could not be started.
pid_t spawn_checkpoint(const std::string& file_name, std::vector<std::string> env, const fs::path& err, int& out) {
  std::vector<std::string> argv = {KELVO_INVOKE_PATH, "history_create_user_checkpoint",
                                   nlohmann::json{{"driveId", "studio"}, {"fileName", file_name}}.dump()};
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  out = pipe_ends[0];
  return pid;
}

// kelvo-invoke started on a checkpoint of a new picture "shot.png" in the drive folder,
// its thumbnail job held until a writer opens the pipe `hold` (made in `home`); its
// standard error goes to `home`/`err_name`. `pid` is 0 when it could not be started.
struct HeldCheckpoint {
  pid_t pid = 0;
  int out = -1;
  fs::path hold;
  fs::path err;
};
HeldCheckpoint start_held_checkpoint(const fs::path& drive, const fs::path& home, std::vector<std::string> env,
                                     const std::string& err_name) {
  HeldCheckpoint run{.hold = home / "hold-thumbnails", .err = home / err_name};
  testing::put(drive / "shot.png", testing::make_test_png(320, 240));
  if (::mkfifo(run.hold.c_str(), 0600) != 0) return run;
  env.push_back("KELVO_INVOKE_HOLD_THUMBNAILS=" + run.hold.string());
  run.pid = spawn_checkpoint("shot.png", std::move(env), run.err, run.out);
  return run;
}

// A checkpoint answers once its version is committed: the reply is out while the
// thumbnail job is still held, and the picture is made before the process ends.
TEST_F(KelvoInvokeThumbsTest, TheReplyArrivesWhileTheThumbnailJobIsHeld) {
  const HeldCheckpoint run = start_held_checkpoint(drive_folder(), home_.path(), environment(), "held-err.txt");
  ASSERT_GT(run.pid, 0);

  const std::optional<std::string> reply = first_line_within(run.out, 120s);
  int status = 0;
  const bool ended_before_release = ::waitpid(run.pid, &status, WNOHANG) == run.pid;
  auto held_doc = history::local_history_load(data_root(), "studio", "shot.png");
  // Let the job go (the writer's open meets the job's), then the process ends.
  if (!ended_before_release) {
    const int writer = ::open(run.hold.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
  }
  ::close(run.out);
  ASSERT_TRUE(reply.has_value()) << "no reply while the thumbnail job was held: " << testing::slurp(run.err);
  EXPECT_FALSE(ended_before_release) << "the job was held, so the process could not have ended";
  ASSERT_TRUE(held_doc.ok());
  ASSERT_EQ(held_doc->versions.size(), 1u);
  EXPECT_EQ(held_doc->versions[0].id, nlohmann::json::parse(*reply)["id"]) << "committed when it answered";
  EXPECT_TRUE(held_doc->versions[0].thumb_rel.empty()) << "answered before its picture was drawn";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::slurp(run.err);
  auto done = history::local_history_load(data_root(), "studio", "shot.png");
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(done->versions.at(0).thumb_rel.empty()) << "the picture is still made before the process ends";
}

// How many malloc arenas of threads' own the process `pid` has mapped. glibc makes
// each such arena a heap of its own: a 64 MiB reservation at an address aligned to
// 64 MiB, its used start readable and writable, the rest inaccessible until it grows.
size_t thread_arenas_of(pid_t pid) {
  constexpr uintptr_t kArenaHeapBytes = uintptr_t{64} << 20;
  struct Mapping {
    uintptr_t start = 0, end = 0;
    std::string perms;
    bool anonymous = false;
  };
  std::vector<Mapping> maps;
  std::istringstream lines(testing::slurp(fs::path("/proc") / std::to_string(pid) / "maps"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    maps.push_back({std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16),
                    perms, inode == "0" && path.empty()});
  }
  size_t arenas = 0;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& used = maps[i];
    if (!used.anonymous || used.perms != "rw-p" || used.start % kArenaHeapBytes != 0) continue;
    const uintptr_t reserved_end = used.start + kArenaHeapBytes;
    if (used.end == reserved_end) {
      ++arenas;  // grown to its whole reservation
    } else if (used.end < reserved_end && i + 1 < maps.size() && maps[i + 1].anonymous && maps[i + 1].perms == "---p" &&
               maps[i + 1].start == used.end && maps[i + 1].end >= reserved_end) {
      ++arenas;
    }
  }
  return arenas;
}

// kelvo-invoke sets its allocator as the desktop program does: the threads of a
// command (the capture's, the thumbnail worker's) allocate from the one main arena and
// reserve no arena of their own.
TEST_F(KelvoInvokeThumbsTest, ItsThreadsReserveNoArenaOfTheirOwn) {
  // The count sees the arena of a thread of this process, which keeps glibc's default.
  {
    std::mutex mutex;
    std::condition_variable changed;
    bool allocated = false, counted = false;
    std::thread thread([&] {
      auto block = std::make_unique<char[]>(4096);
      block[0] = 1;
      std::unique_lock guard(mutex);
      allocated = true;
      changed.notify_all();
      changed.wait(guard, [&] { return counted; });
    });
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return allocated; });
    const size_t own = thread_arenas_of(::getpid());
    counted = true;
    changed.notify_all();
    guard.unlock();
    thread.join();
    ASSERT_GE(own, 1u) << "a thread of a process with glibc's default settings has an arena of its own";
  }
  const HeldCheckpoint run = start_held_checkpoint(drive_folder(), home_.path(), environment(), "arena-err.txt");
  ASSERT_GT(run.pid, 0);
  // Answered, and held in its thumbnail job: the command's threads have run.
  const std::optional<std::string> reply = first_line_within(run.out, 120s);
  const size_t arenas = reply ? thread_arenas_of(run.pid) : 0;
  const int writer = ::open(run.hold.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  int status = 0;
  ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
  ::close(run.out);
  ASSERT_TRUE(reply.has_value()) << testing::slurp(run.err);
  EXPECT_EQ(arenas, 0u) << "arenas of threads' own in kelvo-invoke";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::slurp(run.err);
}

}  // namespace
}  // namespace kelvo
