// The real kelvo-cloud-files on a private home: its command words, and the sync root
// mounted by "connect" as a child, awaited through the mount table, ended by SIGTERM
// (or SIGKILL) and checked gone. Tests that need a mount skip, with the reason, where
// this machine cannot make one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "cloud_files_provider/mount_table.h"
#include "cloud_files_provider/provider_folders.h"
#include "os/process/starter_pid.h"
#include "os/volumes/mount_point_watch.h"
#include "support/folder_change_wait.h"
#include "support/private_home.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::cloud_files_provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a mount may take to come or go, and a provider asked to end to end, on a
// machine busy with other tests (fsyncs there can stall this one's for seconds). Waits
// end as soon as the state is seen; these bound only a fault.
constexpr auto kMountLimit = 60s;
constexpr auto kStopLimit = 60s;
// How long a killed provider's mount is given to go by itself before the next connect
// is left to detach it (either is right).
constexpr auto kAutoUnmountGrace = 10s;

// One private home and the provider's folders in it.
class ProviderHome {
 public:
  ProviderHome() {
    env_ = testing::private_home_environment(root_.path());
    env_.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    env_.push_back(std::string(testing::kPrivateHomeVariable) + "=1");
    folders_ = provider_folders_at(root_.path() / "state" / "app.kelvo.desktop" / "KELVO");
    fs::create_directories(root_.path() / "scratch");
  }
  ~ProviderHome() {
    stop(SIGKILL);
    if (mount_type_at(folders_.sync_root)) (void)unmount_at(folders_.sync_root, true);
  }

  const ProviderFolders& folders() const { return folders_; }
  // Adds NAME=value to what the provider is started with.
  void add_environment(std::string entry) { env_.push_back(std::move(entry)); }
  const fs::path& root() const { return root_.path(); }

  testing::ProcessRun run(const std::string& word) const {
    return testing::run_process({KELVO_CF_PROVIDER_PATH, word}, env_, root_.path() / "scratch");
  }

  // Starts "connect"; whether its own mount came (in the place of a stale one, if
  // one was left there).
  bool connect() {
    const std::optional<MountEntry> before = mount_at_point(folders_.sync_root);
    std::vector<std::string> args{KELVO_CF_PROVIDER_PATH, "connect"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path log = root_.path() / "scratch" / "connect.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    return wait_for_mount_at(
        folders_.sync_root,
        [&](const std::optional<MountEntry>& now) { return now && (!before || now->mount_id != before->mount_id); },
        kMountLimit);
  }

  // Starts "connect" as the child of a stand-in program (a shell that idles until it
  // is ended), which is then killed; the provider's pid and whether its mount came.
  std::pair<pid_t, bool> connect_under_a_program_then_kill_it() {
    const fs::path pid_file = root_.path() / "scratch" / "provider.pid";
    const fs::path log = root_.path() / "scratch" / "connect.log";
    const std::string script = "\"$0\" connect >>\"$2\" 2>&1 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 600";
    std::vector<std::string> args{"/bin/sh", "-c", script, KELVO_CF_PROVIDER_PATH, pid_file.string(), log.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t program = -1;
    if (::posix_spawn(&program, "/bin/sh", nullptr, nullptr, argv.data(), envp.data()) != 0) return {-1, false};
    const bool mounted = wait_for_mount_point(folders_.sync_root, true, kMountLimit);
    (void)testing::wait_for_folder_change(pid_file.parent_path(), [&] { return fs::exists(pid_file); }, kMountLimit);
    const pid_t provider = static_cast<pid_t>(std::atol(testing::slurp(pid_file).c_str()));
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    return {provider, mounted};
  }

  // Ends "connect" with `signal`; its exit status. A provider that has not ended within
  // the limit fails the test with what each of its threads waits in, and is killed.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const bool ended = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStopLimit).count())) == 1;
      ::close(pidfd);
      if (!ended) {
        ADD_FAILURE() << "connect did not end on signal " << signal << ":\n" << threads_of(pid_) << connect_log();
        ::kill(pid_, SIGKILL);
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Each thread of `pid` with the kernel function it waits in and its stack.
  static std::string threads_of(pid_t pid) {
    std::string out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      out += t.path().filename().string() + " " + testing::slurp(t.path() / "comm") + " " +
             testing::slurp(t.path() / "wchan") + "\n" + testing::slurp(t.path() / "stack") + "\n";
    }
    return out;
  }

  std::string connect_log() const { return testing::slurp(root_.path() / "scratch" / "connect.log"); }

  void manifest(const std::string& text) const {
    ASSERT_TRUE(write_file_atomic_at(folders_.manifest, text).ok());
  }
  void cache(const std::string& d, const std::string& i, const std::string& name, const std::string& bytes) const {
    testing::put(folders_.cache / d / i / name, bytes);
    testing::put(folders_.cache / d / i / ("." + name + ".meta"),
                 R"({"etag":"\"e1\"","size":)" + std::to_string(bytes.size()) + "}");
  }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folders_.inbox, ec)) {
      if (e.path().extension() == ".json") out.push_back(nlohmann::json::parse(testing::slurp(e.path())));
    }
    // In the order they were made.
    std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return a.value("sequence", uint64_t{0}) < b.value("sequence", uint64_t{0});
    });
    return out;
  }
  void clear_records() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folders_.inbox, ec)) fs::remove(e.path(), ec);
  }

 private:
  testing::TempFolder root_;
  std::vector<std::string> env_;
  ProviderFolders folders_;
  pid_t pid_ = -1;
};

// Why this machine cannot mount the file system; empty when it can. Tried once.
const std::string& mount_skip_reason() {
  static const std::string reason = [] {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::string("/dev/fuse is not usable here");
    ProviderHome probe;
    if (probe.run("register").exit_code != 0) return std::string("the provider could not register");
    if (!probe.connect()) return std::string("a FUSE mount could not be made here: ") + probe.connect_log();
    probe.stop();
    return std::string();
  }();
  return reason;
}

#define REQUIRE_MOUNT()                                                   \
  do {                                                                    \
    if (!mount_skip_reason().empty()) GTEST_SKIP() << mount_skip_reason(); \
  } while (0)

constexpr const char* kManifest =
    "D\tI1\tDrive\\A\\x.psd\t5\tx.psd\t0\t\"e1\"\n"
    "D\tFA\tDrive\\A\t0\tA\t1\t\n"
    "D\tI2\tDrive\\B\\y.txt\t3\ty.txt\t0\t\"e1\"\n"
    "E\tJ1\tOther\\z.txt\t1\tz.txt\t0\t\n";

class ProviderMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MOUNT();
    ASSERT_EQ(home_.run("register").exit_code, 0);
    home_.manifest(kManifest);
    ASSERT_TRUE(home_.connect()) << home_.connect_log();
  }
  void TearDown() override {
    if (!mount_skip_reason().empty()) return;
    home_.stop();
    EXPECT_TRUE(wait_for_mount_point(home_.folders().sync_root, false, kMountLimit));
  }
  fs::path at(const std::string& rel) const { return home_.folders().sync_root / rel; }

  // How many times the provider's log says it seeded the tree from the manifest.
  size_t seeds() const {
    const std::string text = testing::slurp(home_.folders().log);
    size_t n = 0;
    for (size_t at = text.find("[SEED]"); at != std::string::npos; at = text.find("[SEED]", at + 1)) ++n;
    return n;
  }

  ProviderHome home_;
};

TEST_F(ProviderMountTest, ListingShowsNamesSizesAndFoldersWithoutFetching) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(at("Drive/A"))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"x.psd"});
  EXPECT_EQ(fs::file_size(at("Drive/A/x.psd")), 5u);
  EXPECT_TRUE(fs::is_directory(at("Drive/B")));
  EXPECT_TRUE(fs::is_directory(at("Other")));
  EXPECT_TRUE(home_.records().empty());
  EXPECT_TRUE(fs::is_empty(home_.folders().content));
}

TEST_F(ProviderMountTest, ANewManifestShowsWithinASecond) {
  const size_t before = seeds();
  const auto t0 = std::chrono::steady_clock::now();
  home_.manifest(std::string(kManifest) + "D\tI9\tDrive\\A\\new.txt\t2\tnew.txt\t0\t\n");
  ASSERT_TRUE(testing::wait_for_folder_change(home_.folders().provider, [&] { return seeds() > before; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(fs::exists(at("Drive/A/new.txt")));
}

// A listing hands the kernel each entry's attributes (readdirplus), which it keeps for a
// while: a reseed that adds a name to a listed folder or resizes a listed file still
// shows promptly (the kernel keeps them up to a second; the reseed itself is quicker).
TEST_F(ProviderMountTest, AReseedChangingAListedNameOrSizeShowsWithinASecond) {
  const auto listing = [&] {
    std::vector<std::pair<std::string, uintmax_t>> seen;
    for (const auto& e : fs::directory_iterator(at("Drive/A"))) seen.emplace_back(e.path().filename(), e.file_size());
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  using Listed = std::vector<std::pair<std::string, uintmax_t>>;
  ASSERT_EQ(listing(), (Listed{{"x.psd", 5}}));
  ASSERT_EQ(fs::file_size(at("Drive/B/y.txt")), 3u);
  const auto names_in_b = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at("Drive/B"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(names_in_b(), std::vector<std::string>{"y.txt"});
  const auto t0 = std::chrono::steady_clock::now();
  home_.manifest(
      "D\tI1\tDrive\\A\\x.psd\t9\tx.psd\t0\t\"e2\"\n"
      "D\tFA\tDrive\\A\t0\tA\t1\t\n"
      "D\tI2\tDrive\\B\\w.txt\t3\tw.txt\t0\t\"e1\"\n"
      "E\tJ1\tOther\\z.txt\t1\tz.txt\t0\t\n");
  const Listed want{{"x.psd", 9}};
  std::error_code ec;
  const std::vector<std::string> want_b{"w.txt"};  // I2 renamed on the server: y.txt goes
  while ((listing() != want || names_in_b() != want_b) &&
         std::chrono::steady_clock::now() - t0 < 5s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the reseed showed late";
  EXPECT_EQ(listing(), want);
  EXPECT_EQ(fs::file_size(at("Drive/A/x.psd"), ec), 9u);
  EXPECT_EQ(names_in_b(), want_b);
  EXPECT_EQ(fs::file_size(at("Drive/B/w.txt"), ec), 3u);
}

// A file deleted on the server leaves kelvon's manifest; the reseed that follows
// takes it out of the mount, its content with it, while what is still listed stays.
TEST_F(ProviderMountTest, AFileDeletedOnTheServerLeavesTheMount) {
  home_.cache("D", "I1", "x.psd", "hello");
  ASSERT_EQ(testing::slurp(at("Drive/A/x.psd")), "hello");
  const auto t0 = std::chrono::steady_clock::now();
  home_.manifest(
      "D\tFA\tDrive\\A\t0\tA\t1\t\n"
      "D\tI2\tDrive\\B\\y.txt\t3\ty.txt\t0\t\"e1\"\n"
      "E\tJ1\tOther\\z.txt\t1\tz.txt\t0\t\n");
  while (fs::exists(at("Drive/A/x.psd")) && std::chrono::steady_clock::now() - t0 < 5s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the deletion showed late";
  EXPECT_FALSE(fs::exists(at("Drive/A/x.psd")));
  EXPECT_TRUE(fs::is_directory(at("Drive/A")));
  EXPECT_EQ(fs::file_size(at("Drive/B/y.txt")), 3u);
  EXPECT_TRUE(fs::is_empty(home_.folders().content));
}

TEST_F(ProviderMountTest, ACachedPlaceholderReadsAsItsBytesAndTheCacheSizeWins) {
  home_.cache("D", "I1", "x.psd", "hello");
  EXPECT_EQ(testing::slurp(at("Drive/A/x.psd")), "hello");
  home_.cache("D", "I2", "y.txt", "longer than three bytes");
  EXPECT_EQ(testing::slurp(at("Drive/B/y.txt")), "longer than three bytes");
  EXPECT_EQ(fs::file_size(at("Drive/B/y.txt")), 23u);
  EXPECT_TRUE(home_.records().empty());
}

TEST_F(ProviderMountTest, AMissAsksKelvonOnceAndTheOpenSucceedsWhenTheFileLands) {
  std::thread kelvon([&] {
    ASSERT_TRUE(testing::wait_for_folder_change(home_.folders().inbox, [&] { return !home_.records().empty(); },
                                                10s));
    home_.cache("D", "I1", "x.psd", "fetch");
  });
  const std::string bytes = testing::slurp(at("Drive/A/x.psd"));
  kelvon.join();
  EXPECT_EQ(bytes, "fetch");
  const auto records = home_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "download");
  EXPECT_EQ(records[0]["domainId"], "D");
  EXPECT_EQ(records[0]["itemId"], "I1");
}

// The server's file changed after the listing the placeholder came from: the queue's
// fetch brings the newer copy (its record names the new ETag) and the queue's manifest
// then lists the item with that ETag and size. The open waiting meanwhile is served
// that copy once the placeholder takes the new ETag, not refused when the wait ends.
TEST_F(ProviderMountTest, AnOpenWaitingWhileTheServersCopyChangedGetsTheNewCopy) {
  std::thread kelvon([&] {
    ASSERT_TRUE(testing::wait_for_folder_change(home_.folders().inbox, [&] { return !home_.records().empty(); },
                                                10s));
    testing::put(home_.folders().cache / "D" / "I1" / "x.psd", "saved since");
    testing::put(home_.folders().cache / "D" / "I1" / ".x.psd.meta", R"({"etag":"\"e2\"","size":11})");
    home_.manifest(
        "D\tI1\tDrive\\A\\x.psd\t11\tx.psd\t0\t\"e2\"\n"
        "D\tFA\tDrive\\A\t0\tA\t1\t\n"
        "D\tI2\tDrive\\B\\y.txt\t3\ty.txt\t0\t\"e1\"\n"
        "E\tJ1\tOther\\z.txt\t1\tz.txt\t0\t\n");
  });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string bytes = testing::slurp(at("Drive/A/x.psd"));
  const auto waited = std::chrono::steady_clock::now() - t0;
  kelvon.join();
  EXPECT_EQ(bytes, "saved since");
  EXPECT_LT(waited, 5s) << "the open waited out the whole wait";
  EXPECT_EQ(fs::file_size(at("Drive/A/x.psd")), 11u);
  EXPECT_EQ(home_.records().size(), 1u);
}

// A save through the mount, sent by the queue; the listing after it named the file
// with its new size and no ETag (the server's was weak), so the reseed let the
// content go. The next open must show that save, fetched again, never the cache's
// bytes from before it (their record names the older copy's ETag).
TEST_F(ProviderMountTest, AfterOurSaveAReseedNamingNoEtagNeverBringsBackTheOlderBytes) {
  home_.cache("D", "I1", "x.psd", "hello");
  ASSERT_EQ(testing::slurp(at("Drive/A/x.psd")), "hello");
  const std::string saved = "the second save, longer";
  {
    const int fd = ::open(at("Drive/A/x.psd").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, saved.data(), saved.size()), static_cast<ssize_t>(saved.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  // Stands in for kelvon's queue: the copy sent and let go, the manifest rewritten.
  ASSERT_EQ(home_.records().size(), 1u);
  home_.clear_records();
  fs::remove_all(home_.folders().copies / "D" / "I1");
  const std::string others =
      "D\tFA\tDrive\\A\t0\tA\t1\t\n"
      "D\tI2\tDrive\\B\\y.txt\t3\ty.txt\t0\t\"e1\"\n"
      "E\tJ1\tOther\\z.txt\t1\tz.txt\t0\t\n";
  const size_t before = seeds();
  home_.manifest("D\tI1\tDrive\\A\\x.psd\t23\tx.psd\t0\t\n" + others);
  ASSERT_TRUE(testing::wait_for_folder_change(home_.folders().provider, [&] { return seeds() > before; }, 10s));

  std::string bytes;
  std::thread reader([&] { bytes = testing::slurp(at("Drive/A/x.psd")); });
  // The queue fetches the server's copy and learns its ETag.
  const bool asked = testing::wait_for_folder_change(
      home_.folders().inbox, [&] { return !home_.records().empty(); }, 15s);
  if (asked) {
    testing::put(home_.folders().cache / "D" / "I1" / "x.psd", saved);
    testing::put(home_.folders().cache / "D" / "I1" / ".x.psd.meta", R"({"etag":"\"e2\"","size":23})");
    home_.manifest("D\tI1\tDrive\\A\\x.psd\t23\tx.psd\t0\t\"e2\"\n" + others);
  }
  reader.join();
  EXPECT_TRUE(asked) << "the open was served without asking for the server's copy";
  EXPECT_EQ(bytes, saved);
}

TEST_F(ProviderMountTest, NothingArrivingFailsTheOpenWithEioAfterTheWait) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(at("Drive/A/x.psd").c_str(), O_RDONLY);
  const int err = errno;
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, EIO);
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 20s);
  // A listing went on meanwhile on another loop thread; the placeholder is unchanged.
  EXPECT_EQ(fs::file_size(at("Drive/A/x.psd")), 5u);
}

TEST_F(ProviderMountTest, AWriteAndCloseLeavesOneCopyAndOneRecord) {
  home_.cache("D", "I1", "x.psd", "hello");
  EXPECT_EQ(testing::slurp(at("Drive/A/x.psd")), "hello");  // a read-only close sends nothing
  EXPECT_TRUE(home_.records().empty());
  {
    const int fd = ::open(at("Drive/A/x.psd").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " world", 6), 6);
    ASSERT_EQ(::close(fd), 0);
  }
  const auto records = home_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "modify");
  EXPECT_EQ(records[0]["targetPath"], "A/x.psd");
  // The save's own copy: in a folder named by the record's number.
  const fs::path copy = home_.folders().copies / "D" / "I1" /
                        std::to_string(records[0]["sequence"].get<uint64_t>()) / "x.psd";
  EXPECT_EQ(records[0]["contentsPath"], copy.string());
  EXPECT_EQ(testing::slurp(copy), "hello world");
  EXPECT_EQ(records[0]["expectedEtag"], "\"e1\"");
  // The cache keeps the server's bytes.
  EXPECT_EQ(testing::slurp(home_.folders().cache / "D" / "I1" / "x.psd"), "hello");
}

TEST_F(ProviderMountTest, DeletionsAndRenamesAreRecordedBeforeTheyReturn) {
  ASSERT_EQ(::rename(at("Drive/A/x.psd").c_str(), at("Drive/A/renamed.psd").c_str()), 0);
  auto records = home_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "modify");
  EXPECT_EQ(records[0]["targetPath"], "A/renamed.psd");
  EXPECT_EQ(records[0]["previousPath"], "A/x.psd");
  home_.clear_records();
  ASSERT_EQ(::unlink(at("Drive/B/y.txt").c_str()), 0);
  records = home_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "delete");
  EXPECT_EQ(records[0]["itemId"], "I2");
  EXPECT_EQ(records[0]["targetPath"], "B/y.txt");
  EXPECT_EQ(records[0]["isDir"], false);
  EXPECT_FALSE(fs::exists(at("Drive/B/y.txt")));
}

TEST_F(ProviderMountTest, MovesAcrossDrivesOrOutOfTheMountAreExdev) {
  EXPECT_EQ(::rename(at("Drive/A/x.psd").c_str(), at("Other/x.psd").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(::rename(at("Drive/A/x.psd").c_str(), (home_.root() / "x.psd").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(home_.records().empty());
  EXPECT_TRUE(fs::exists(at("Drive/A/x.psd")));
}

TEST_F(ProviderMountTest, ASaveThroughATemporaryFileIsTheDocumentsWriteBack) {
  testing::put(at("Drive/A/.x.psd.tmp"), "saved bytes");
  // A new file is sent as a new item of the drive, under an id of its own.
  ASSERT_EQ(home_.records().size(), 1u);
  EXPECT_EQ(home_.records()[0]["targetPath"], "A/.x.psd.tmp");
  const std::string temporary = home_.records()[0]["itemId"];
  EXPECT_TRUE(temporary.starts_with("local-")) << temporary;
  ASSERT_EQ(::rename(at("Drive/A/.x.psd.tmp").c_str(), at("Drive/A/x.psd").c_str()), 0);
  // In the order they were made: the temporary file gone from the server, then the
  // document's write-back with the new content.
  const auto records = home_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["type"], "delete");
  EXPECT_EQ(records[1]["itemId"], temporary);
  EXPECT_EQ(records[1]["targetPath"], "A/.x.psd.tmp");
  EXPECT_EQ(records[2]["type"], "modify");
  EXPECT_EQ(records[2]["itemId"], "I1");
  EXPECT_EQ(records[2]["targetPath"], "A/x.psd");
  EXPECT_EQ(testing::slurp(records[2]["contentsPath"].get<std::string>()), "saved bytes");
  EXPECT_EQ(testing::slurp(at("Drive/A/x.psd")), "saved bytes");
  EXPECT_FALSE(fs::exists(at("Drive/A/.x.psd.tmp")));
}

// A name over 255 bytes answers ENAMETOOLONG, as on a local disk, whether made or
// looked up; a folder's time follows its entries (a file made, renamed, deleted in it).
TEST_F(ProviderMountTest, LongNamesAnswerNameTooLongAndFolderTimesFollowTheirEntries) {
  const std::string long_name(256, 'n');
  EXPECT_EQ(::open(at("Drive/A/" + long_name).c_str(), O_CREAT | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  struct stat st {};
  EXPECT_EQ(::stat(at("Drive/A/" + std::string(300, 'm')).c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(::mkdir(at("Drive/" + long_name).c_str(), 0700), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  const int fd = ::open(at("Drive/A/" + std::string(255, 'k')).c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);

  const auto folder_time = [&](const std::string& rel) {
    struct stat s {};
    EXPECT_EQ(::stat(at(rel).c_str(), &s), 0);
    return static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  };
  // The time is asked again after each write of the store (the kernel may answer from
  // its attributes of the folder until they are dropped).
  int64_t before = folder_time("Drive/B");
  const auto changed = [&](const char* what) {
    const bool moved = testing::wait_for_folder_change(home_.folders().store, [&] { return folder_time("Drive/B") > before; },
                                                       std::chrono::seconds(5));
    EXPECT_TRUE(moved) << what;
    before = folder_time("Drive/B");
  };
  testing::put(at("Drive/B/new.txt"), "n");
  changed("a file made");
  ASSERT_EQ(::rename(at("Drive/B/new.txt").c_str(), at("Drive/B/renamed.txt").c_str()), 0);
  changed("a file renamed");
  ASSERT_EQ(::unlink(at("Drive/B/renamed.txt").c_str()), 0);
  changed("a file deleted");
}

// A folder made in the mount is sent as a creation, in its turn.
TEST_F(ProviderMountTest, AFolderMadeInTheMountIsRecordedAsACreation) {
  ASSERT_EQ(::mkdir(at("Drive/A/Made").c_str(), 0700), 0);
  const auto records = home_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "create");
  EXPECT_EQ(records[0]["isDir"], true);
  EXPECT_EQ(records[0]["targetPath"], "A/Made");
  EXPECT_EQ(records[0]["domainId"], "D");
  EXPECT_TRUE(records[0]["itemId"].get<std::string>().starts_with("local-"));
}

TEST_F(ProviderMountTest, LinksNodesAndHostileNamesAreRefused) {
  EXPECT_EQ(::symlink("/etc/passwd", at("Drive/A/l").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::link(at("Drive/A/x.psd").c_str(), at("Drive/A/h").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::mknod(at("Drive/A/n").c_str(), S_IFIFO | 0600, 0), -1);
  EXPECT_EQ(errno, EPERM);
  // A hostile name is refused at its creation; a descriptor that came anyway is closed
  // so that the mount can end.
  const auto create = [&](const std::string& rel) {
    const int fd = ::open(at(rel).c_str(), O_CREAT | O_WRONLY, 0600);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::pair{fd, err};
  };
  EXPECT_EQ(create("Drive/A/back\\slash"), std::pair(-1, EINVAL));
  EXPECT_EQ(create(std::string("Drive/A/ctl\x01")).first, -1);
  EXPECT_EQ(::mkdir(at("Loose").c_str(), 0700), -1);  // the root holds only the drives' folders
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(home_.records().empty());
}

TEST_F(ProviderMountTest, UnregisterWithAFileOpenTriesFiveTimesAndFails) {
  home_.cache("D", "I1", "x.psd", "hello");
  const int fd = ::open(at("Drive/A/x.psd").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const testing::ProcessRun run = home_.run("unregister");
  ::close(fd);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("unmount attempt 5/5"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("attempt 6/"), std::string::npos);
  EXPECT_TRUE(mount_type_at(home_.folders().sync_root));
}

// Deletions and renames stay made while kelvon's manifest still lists the items where
// they were, and the manifest rules again once it has caught up.
TEST_F(ProviderMountTest, AReseedDoesNotBringBackWhatWasDeletedOrRenamed) {
  const auto reseed = [&](const std::string& manifest) {
    const size_t before = seeds();
    home_.manifest(manifest);
    ASSERT_TRUE(testing::wait_for_folder_change(home_.folders().provider, [&] { return seeds() > before; },
                                                kMountLimit));
  };
  ASSERT_EQ(::unlink(at("Drive/B/y.txt").c_str()), 0);
  ASSERT_EQ(::rename(at("Drive/A/x.psd").c_str(), at("Drive/A/renamed.psd").c_str()), 0);
  // Kelvon rewrites its manifest before it has sent the two changes.
  reseed(std::string(kManifest) + "D\tI5\tDrive\\A\\other.txt\t1\tother.txt\t0\t\n");
  ASSERT_TRUE(fs::exists(at("Drive/A/other.txt")));
  EXPECT_FALSE(fs::exists(at("Drive/B/y.txt")));
  EXPECT_FALSE(fs::exists(at("Drive/A/x.psd")));
  EXPECT_EQ(fs::file_size(at("Drive/A/renamed.psd")), 5u);
  // It has sent them: y.txt is gone from the drive, x.psd is renamed.psd there.
  const std::string caught_up =
      "D\tI1\tDrive\\A\\renamed.psd\t5\trenamed.psd\t0\t\"e1\"\n"
      "D\tFA\tDrive\\A\t0\tA\t1\t\n"
      "E\tJ1\tOther\\z.txt\t1\tz.txt\t0\t\n";
  reseed(caught_up);
  EXPECT_EQ(fs::file_size(at("Drive/A/renamed.psd")), 5u);
  EXPECT_FALSE(fs::exists(at("Drive/A/x.psd")));
  // Nothing is held any more: an item the drive lists again at y.txt shows.
  reseed(caught_up + "D\tI2\tDrive\\B\\y.txt\t3\ty.txt\t0\t\"e2\"\n");
  EXPECT_EQ(fs::file_size(at("Drive/B/y.txt")), 3u);
}

// The words that try the mount by hand, each run as its own process beside "connect".
TEST_F(ProviderMountTest, TheSampleWordsHydrateDehydrateAndWriteBackTheSample) {
  const fs::path sample = at("hello-from-engine.txt");
  const testing::ProcessRun made = home_.run("placeholder");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const testing::ProcessRun twice = home_.run("placeholder");
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_NE(twice.err.find("already exists"), std::string::npos) << twice.err;
  EXPECT_EQ(fs::file_size(sample), 93u);
  EXPECT_TRUE(fs::is_empty(home_.folders().content));  // listed, not fetched

  const testing::ProcessRun hydrated = home_.run("hydrate");
  EXPECT_EQ(hydrated.exit_code, 0) << hydrated.err;
  EXPECT_NE(hydrated.err.find("probe_read=1"), std::string::npos) << hydrated.err;
  EXPECT_NE(testing::slurp(home_.folders().log).find("HYDRATE_FROM_STAGING bytes=93"), std::string::npos);
  EXPECT_FALSE(fs::is_empty(home_.folders().content));

  const testing::ProcessRun dehydrated = home_.run("dehydrate");
  EXPECT_EQ(dehydrated.exit_code, 0) << dehydrated.err;
  EXPECT_TRUE(fs::is_empty(home_.folders().content));
  EXPECT_EQ(fs::file_size(sample), 93u);
  EXPECT_EQ(testing::slurp(sample), testing::slurp(home_.folders().staging / "hello-from-engine.txt"));

  const testing::ProcessRun client = home_.run("writeback-client");
  EXPECT_EQ(client.exit_code, 0) << client.err;
  const std::string changed = testing::slurp(home_.folders().staging / "hello-from-engine.txt") + "queued-local";
  EXPECT_EQ(testing::slurp(sample), changed);
  EXPECT_EQ(testing::slurp(home_.folders().provider_queue / "Staging" / "hello-from-engine.txt"), changed);
  EXPECT_EQ(testing::slurp(home_.folders().copies / "hello-from-engine.txt"), changed);
  EXPECT_EQ(testing::slurp(home_.folders().provider_queue / "pending-spike.jsonl"), "write-back\n");
  EXPECT_TRUE(home_.records().empty());  // the sample belongs to no drive

  // Its changes are never dropped.
  const testing::ProcessRun refused = home_.run("dehydrate");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("[ERROR]"), std::string::npos);
  EXPECT_EQ(testing::slurp(sample), changed);
}

TEST(ProviderLifecycle, TheSampleWordsFailWithoutAMountOrASample) {
  ProviderHome home;
  const testing::ProcessRun registered = home.run("register");
  ASSERT_EQ(registered.exit_code, 0);
  EXPECT_NE(registered.out.find("Staging  : " + home.folders().staging.string()), std::string::npos);
  EXPECT_EQ(testing::slurp(home.folders().staging / "hello-from-engine.txt").size(), 93u);
  for (const char* word : {"hydrate", "writeback-client", "dehydrate"}) {
    const testing::ProcessRun run = home.run(word);
    EXPECT_EQ(run.exit_code, 1) << word;
    EXPECT_NE(run.err.find("[ERROR]"), std::string::npos) << word << run.err;
  }
  EXPECT_NE(home.run("hydrate").err.find("is connect running?"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.folders().inbox));
}

TEST(ProviderLifecycle, AfterSigkillTheMountGoesOrTheNextConnectRecoversIt) {
  REQUIRE_MOUNT();
  ProviderHome home;
  ASSERT_EQ(home.run("register").exit_code, 0);
  home.manifest(kManifest);
  ASSERT_TRUE(home.connect());
  home.stop(SIGKILL);
  // auto_unmount ends the mount once the provider is gone; if it is still there, the
  // next connect detaches it.
  (void)wait_for_mount_point(home.folders().sync_root, false, kAutoUnmountGrace);
  ASSERT_TRUE(home.connect()) << home.connect_log();
  EXPECT_EQ(fs::file_size(home.folders().sync_root / "Drive" / "A" / "x.psd"), 5u);
  home.stop();
  EXPECT_TRUE(wait_for_mount_point(home.folders().sync_root, false, kMountLimit));
}

// SIGTERM the instant the mount is seen, while the loop may still be starting: the
// provider ends every time, its mount gone.
TEST(ProviderLifecycle, AnEndingSignalRightAfterTheMountEndsTheProviderEveryTime) {
  REQUIRE_MOUNT();
  ProviderHome home;
  ASSERT_EQ(home.run("register").exit_code, 0);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(home.connect()) << "round " << round << "\n" << home.connect_log();
    const int status = home.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    ASSERT_TRUE(wait_for_mount_point(home.folders().sync_root, false, kMountLimit)) << "round " << round;
  }
}

TEST(ProviderLifecycle, TheMountGoesWithTheProgramThatStartedIt) {
  REQUIRE_MOUNT();
  ProviderHome home;
  ASSERT_EQ(home.run("register").exit_code, 0);
  home.manifest(kManifest);
  const auto [provider, mounted] = home.connect_under_a_program_then_kill_it();
  ASSERT_TRUE(mounted) << home.connect_log();
  ASSERT_GT(provider, 0);
  EXPECT_TRUE(wait_for_mount_point(home.folders().sync_root, false, kMountLimit)) << home.connect_log();
  // And the provider itself ends (it is no child of ours: followed through its pidfd).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, provider, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kMountLimit).count())), 1) << home.connect_log();
    ::close(pidfd);
  }
  EXPECT_NE(home.connect_log().find("the program that started the provider has ended"), std::string::npos)
      << home.connect_log();
}

// kelvon names itself in the provider's environment: the provider follows that program
// (here a stand-in that is not its parent), and one that ended before the provider ran
// gets no mount at all.
TEST(ProviderLifecycle, TheNamedStarterIsFollowedAndOneAlreadyEndedGetsNoMount) {
  REQUIRE_MOUNT();
  const auto started = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
  };
  {
    const pid_t ended = started({"/bin/true"});
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    ProviderHome home;
    ASSERT_EQ(home.run("register").exit_code, 0);
    home.add_environment(std::string(kStarterPidVariable) + "=" + std::to_string(ended));
    const testing::ProcessRun run = home.run("connect");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("the program that started the provider has ended - not mounted"), std::string::npos)
        << run.err;
    EXPECT_FALSE(mount_type_at(home.folders().sync_root));
  }
  {
    const pid_t starter = started({"/bin/sleep", "600"});
    ASSERT_GT(starter, 0);
    ProviderHome home;
    ASSERT_EQ(home.run("register").exit_code, 0);
    home.manifest(kManifest);
    home.add_environment(std::string(kStarterPidVariable) + "=" + std::to_string(starter));
    ASSERT_TRUE(home.connect()) << home.connect_log();
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    EXPECT_TRUE(wait_for_mount_point(home.folders().sync_root, false, kMountLimit)) << home.connect_log();
    EXPECT_NE(home.connect_log().find("the program that started the provider has ended - sync root detached"),
              std::string::npos)
        << home.connect_log();
  }
}

TEST(ProviderLifecycle, ASyncRootHoldingFilesIsNotMountedOver) {
  ProviderHome home;
  ASSERT_EQ(home.run("register").exit_code, 0);
  testing::put(home.folders().sync_root / "mine.txt", "x");
  const testing::ProcessRun run = home.run("connect");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("[ERROR]"), std::string::npos);
  EXPECT_FALSE(mount_type_at(home.folders().sync_root));
  EXPECT_EQ(testing::slurp(home.folders().sync_root / "mine.txt"), "x");
}

TEST(ProviderLifecycle, ConnectWithoutARegistrationFails) {
  ProviderHome home;
  const testing::ProcessRun run = home.run("connect");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("not registered"), std::string::npos);
}

TEST(ProviderLifecycle, UnknownWordsPrintTheUsage) {
  ProviderHome home;
  for (const char* word : {"Paths", "", "writeback", "--help", "-h"}) {
    const testing::ProcessRun run = home.run(word);
    const bool help = std::string_view(word).starts_with("-");
    EXPECT_EQ(run.exit_code, help ? 0 : 1) << word;
    EXPECT_TRUE(run.out.starts_with("kelvo-cloud-files <command>\n")) << run.out;
  }
  // The usage makes no state folder in the home.
  EXPECT_FALSE(fs::exists(home.folders().provider)) << home.folders().provider;
  EXPECT_FALSE(fs::exists(home.folders().sync_root)) << home.folders().sync_root;
  const testing::ProcessRun paths = home.run("paths");
  EXPECT_EQ(paths.exit_code, 0);
  EXPECT_NE(paths.out.find("SyncRoot : " + home.folders().sync_root.string()), std::string::npos);
  EXPECT_NE(paths.out.find("Identity : KELVOCloudFiles!" + std::to_string(::getuid()) + "!kelvon"), std::string::npos);
}

// A help request or a usage error is answered before anything is made in the home.
TEST(ProviderLifecycle, HelpAndUsageErrorsMakeNothingInTheHome) {
  ProviderHome home;
  const auto everything_in_home = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(home.root())) {
      const fs::path rel = e.path().lexically_relative(home.root());
      if (*rel.begin() != "scratch") names.insert(rel.string());
    }
    return names;
  };
  const std::set<std::string> before = everything_in_home();
  const struct {
    const char* word;
    int exit_code;
  } cases[] = {{"--help", 0}, {"-h", 0}, {"help", 0}, {"--bogus", 1}, {"Paths", 1}, {"", 1}};
  for (const auto& c : cases) {
    const testing::ProcessRun run = home.run(c.word);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.word;
    EXPECT_TRUE(run.out.starts_with("kelvo-cloud-files <command>\n")) << c.word << ": " << run.out;
    EXPECT_EQ(everything_in_home(), before) << c.word;
  }
  EXPECT_FALSE(fs::exists(home.folders().provider));
}

TEST(ProviderLifecycle, UnregisterWithoutARegistrationIsAlreadyAbsent) {
  ProviderHome home;
  const testing::ProcessRun run = home.run("unregister");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("already absent"), std::string::npos);
}

TEST(ProviderLifecycle, SelfTestPassesOnItsOwnRootAndLeavesTheUsersAlone) {
  REQUIRE_MOUNT();
  ProviderHome home;
  ASSERT_EQ(home.run("register").exit_code, 0);
  home.manifest(kManifest);
  const auto before = testing::tree_of(home.folders().provider);
  const testing::ProcessRun run = home.run("selftest");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("[SELFTEST]"), std::string::npos);
  auto after = testing::tree_of(home.folders().provider);
  for (auto it = after.begin(); it != after.end();) {
    it = it->first.starts_with("SelfTest") || it->first == "provider.log" ? after.erase(it) : std::next(it);
  }
  auto expected = before;
  expected.erase("provider.log");
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(fs::exists(home.folders().inbox));
}

TEST(ProviderLifecycle, BenchSeesItsTenThousandPlaceholders) {
  REQUIRE_MOUNT();
  ProviderHome home;
  const testing::ProcessRun run = home.run("bench");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("seen=10000"), std::string::npos) << run.out;
  EXPECT_FALSE(mount_type_at(home.folders().provider / "SelfTest" / "CloudFiles" / "SyncRoot"));
}

}  // namespace
}  // namespace kelvo::cloud_files_provider
