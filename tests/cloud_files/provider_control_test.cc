// Provider control against a stand-in provider: a script that logs each word it is
// run with and exits with the code a file beside it names for that word.
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files/provider_control.h"
#include "cloud_files/seed_manifest.h"
#include "support/folder_change_wait.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::cloud_files {
namespace {

// Runs the provider control and its helpers against shell scripts written into temporary folders,
// so what a real provider would be asked to do can be read back as text. The fixture's script
// appends to words.log in its own folder, and the tests steer it by putting small files beside it
// before the control starts. Results come back two ways: words() gives what the script saw, and
// lines_ gives what the control logged. The tests after the fixture's first ones call the
// bookmark, path and run functions directly, with scripts of their own where they need one.
class ProviderControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_.path() / "Logs");
    const std::string script = R"SH(#!/bin/sh
dir=$(dirname "$0")
if [ "$1" = connect ]; then
  # The trap is in place before the word is logged, so a test that has seen the word
  # can end the run at once and still see it end.
  trap 'echo connect-ended >> "$dir/words.log"; kill $child 2>/dev/null; exit 0' TERM
  echo "$1" >> "$dir/words.log"
  # "die-connect" holds how many more runs end at once by themselves.
  if [ -f "$dir/die-connect" ] && [ "$(cat "$dir/die-connect")" -gt 0 ]; then
    echo $(($(cat "$dir/die-connect") - 1)) > "$dir/die-connect"
    echo connect-died >> "$dir/words.log"
    exit 3
  fi
  sleep 600 & child=$!
  wait $child
  exit 0
fi
echo "$1" >> "$dir/words.log"
if [ -f "$dir/exit-$1" ]; then exit "$(cat "$dir/exit-$1")"; fi
exit 0
)SH";
    testing::put(provider(), script);
    ::chmod(provider().c_str(), 0755);
  }

  std::filesystem::path provider() const { return tools_.path() / "kelvo-cloud-files"; }
  // One entry per line of words.log. The final newline adds no empty entry, and a last line
  // without one is still taken: find() gives npos, substr() runs to the end and the loop stops.
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    const std::string text = testing::slurp(tools_.path() / "words.log");
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  // Needed for "connect", which keeps running, so its word can't be awaited through its exit. The
  // test is "at least n", so a word logged in the meantime doesn't make the wait miss.
  bool wait_words(size_t n) const {
    return testing::wait_for_folder_change(tools_.path(), [&] { return words().size() >= n; },
                                           std::chrono::seconds(60));
  }

  ProviderControl::Options options(bool with_provider) {
    ProviderControl::Options o;
    o.cloud_files_root = cf_.path();
    if (with_provider) {
      o.find_provider = [p = provider()] { return std::optional<std::filesystem::path>(p); };
    } else {
      o.find_provider = [] { return std::optional<std::filesystem::path>(); };
    }
    // The callback holds `this`, so a control must end before the fixture does; each test keeps
    // its control as a local for that.
    o.log = [this](std::string_view line) { lines_.emplace_back(line); };
    // Kept under the temporary folder so that a run never edits the bookmarks of the user running
    // the tests.
    o.bookmarks_file = cf_.path() / "config" / "gtk-3.0" / "bookmarks";
    return o;
  }

  testing::TempFolder data_;
  testing::TempFolder cf_;
  testing::TempFolder tools_;
  std::vector<std::string> lines_;
};

TEST_F(ProviderControlTest, StartWritesTheManifestAndRunsTheWordsInOrder) {
  ProviderControl control(options(true));
  control.start(data_.path());
  EXPECT_TRUE(std::filesystem::exists(seed_manifest_path(cf_.path())));
  ASSERT_TRUE(wait_words(4));
  EXPECT_EQ(words(), (std::vector<std::string>{"unregister", "register", "seed", "connect"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"[windows_cloud_files] seed manifest files=0",
                                              "[windows_cloud_files] provider connected"}));
  EXPECT_TRUE(control.connected());

  // The end: "connect" is asked to end first, then "unregister" runs.
  control.stop();
  EXPECT_FALSE(control.connected());
  // "connect-ended" is written by the script's TERM trap. Its place before the second "unregister"
  // shows that stop() lets the running "connect" finish before it runs the next word.
  EXPECT_EQ(words(), (std::vector<std::string>{"unregister", "register", "seed", "connect", "connect-ended",
                                               "unregister"}));
}

TEST_F(ProviderControlTest, AFailedRegisterLogsItsCodeAndRunsNothingMore) {
  // The script exits with the number in "exit-<word>", so only "register" fails here; "unregister"
  // has no such file and exits with 0.
  testing::put(tools_.path() / "exit-register", "1");
  ProviderControl control(options(true));
  control.start(data_.path());
  EXPECT_EQ(words(), (std::vector<std::string>{"unregister", "register"}));
  EXPECT_EQ(lines_.back(), "[windows_cloud_files] register exit 1");
  EXPECT_FALSE(control.connected());
}

TEST_F(ProviderControlTest, WithoutAProviderOnlyTheManifestAndOneLine) {
  ProviderControl control(options(false));
  control.start(data_.path());
  control.stop();
  EXPECT_EQ(lines_, (std::vector<std::string>{"[windows_cloud_files] seed manifest files=0",
                                              "[windows_cloud_files] provider exe not found"}));
  EXPECT_FALSE(std::filesystem::exists(tools_.path() / "words.log"));
}

TEST_F(ProviderControlTest, TheMountReseedsAndBookmarksTheSyncRootOnce) {
  ProviderControl control(options(true));
  Drive drive;
  drive.id = "drive_webdav_1";
  control.after_listing(data_.path(), drive, PlaceholderDriveStep::pin_and_reseed);
  control.after_listing(data_.path(), drive, PlaceholderDriveStep::pin_and_reseed);
  control.after_listing(data_.path(), drive, PlaceholderDriveStep::reseed);
  // start() was not called, so no "register" or "connect" appears: each of the three calls runs
  // just "seed", whichever step it was given.
  EXPECT_EQ(words(), (std::vector<std::string>{"seed", "seed", "seed"}));
  const std::string bookmarks = testing::slurp(cf_.path() / "config" / "gtk-3.0" / "bookmarks");
  std::string root;
  // Iterating an absolute path yields "/" first and then the names, so the root is skipped and
  // "/tmp/x" is rebuilt as "/tmp/x", not "//tmp/x".
  for (const auto& part : (cf_.path() / "CloudFiles" / "SyncRoot")) {
    if (part.string() != "/") root += "/" + part.string();
  }
  EXPECT_EQ(bookmarks, "file://" + root + " KELVO\n");
}

TEST(Bookmarks, AnExistingFileKeepsItsLinesAndAnOversizedOneIsLeftAlone) {
  testing::TempFolder home;
  const auto file = home.path() / "bookmarks";
  // There is no newline at the end on purpose: the new bookmark must start a line of its own and
  // not run on from this one.
  testing::put(file, "file:///home/me/Music Music");
  ASSERT_TRUE(pin_sync_root_bookmark(file, "/srv/My Root"));
  // The space in "My Root" has to become %20, because in this format the first plain space ends
  // the address and begins the label.
  EXPECT_EQ(testing::slurp(file), "file:///home/me/Music Music\nfile:///srv/My%20Root KELVO\n");
  const auto big = home.path() / "big";
  // One byte more than 1 MiB (1024 * 1024 = 1048576).
  testing::put(big, std::string(1048577, 'x'));
  EXPECT_FALSE(pin_sync_root_bookmark(big, "/srv/root"));
  EXPECT_EQ(std::filesystem::file_size(big), 1048577u);
}

TEST(ProviderPath, TheVariableNamesAFileNotAFolder) {
  testing::TempFolder dir;
  testing::put(dir.path() / "provider", "#!/bin/sh\n");
  ::setenv("KELVO_CF_PROVIDER", (dir.path() / "provider").c_str(), 1);
  EXPECT_EQ(cloud_files_provider_path(), std::optional<std::filesystem::path>(dir.path() / "provider"));
  ::setenv("KELVO_CF_PROVIDER", dir.path().c_str(), 1);
  // Only the folder itself is ruled out; the lookup may still answer with nothing or with another
  // path.
  EXPECT_NE(cloud_files_provider_path(), std::optional<std::filesystem::path>(dir.path()));
  ::unsetenv("KELVO_CF_PROVIDER");
}

TEST(ProviderRun, ARunPastItsLimitIsKilled) {
  testing::TempFolder dir;
  const auto script = dir.path() / "stuck";
  // With exec the sleep takes over the shell's process, so killing that process ends the sleep too
  // and leaves no child behind.
  testing::put(script, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(script.c_str(), 0755);
  const auto started = std::chrono::steady_clock::now();
  ProviderRun run = run_provider(script, "seed", std::chrono::milliseconds(200));
  EXPECT_TRUE(run.system_error.has_value());
  // Far above the 200 ms limit, to allow for a slow machine, and far below the 600 s sleep, so
  // waiting for the script to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The provider is told who started it, and gets none of our descriptors beyond its
// three standard ones (here one left inheritable on purpose).
TEST(ProviderRun, TheProviderIsToldItsStarterAndInheritsNoDescriptor) {
  testing::TempFolder dir;
  const auto script = dir.path() / "probe";
  // $$ is the shell's own process id, so ls lists the descriptors the shell was started with, not
  // those of ls.
  testing::put(script, "#!/bin/sh\necho \"$KELVO_STARTER_PID\" > \"$(dirname \"$0\")/starter\"\n"
                       "ls /proc/$$/fd > \"$(dirname \"$0\")/fds\"\n");
  ::chmod(script.c_str(), 0755);
  int inheritable[2];
  // Plain pipe() sets no close-on-exec flag, so both ends would pass to a child unless the run
  // closes them. They stay open here until the run is over.
  ASSERT_EQ(::pipe(inheritable), 0);
  const ProviderRun run = run_provider(script, "seed", std::chrono::seconds(60));
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(testing::slurp(dir.path() / "starter"), std::to_string(::getpid()) + "\n");
  std::set<int> fds;
  std::istringstream listed(testing::slurp(dir.path() / "fds"));
  for (int fd; listed >> fd;) fds.insert(fd);
  EXPECT_FALSE(fds.contains(inheritable[0])) << testing::slurp(dir.path() / "fds");
  EXPECT_FALSE(fds.contains(inheritable[1])) << testing::slurp(dir.path() / "fds");
  EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2));
}

// A "connect" that ends by itself is started again, after 1 s and then 2 s, each end
// and start on the log; the end asked by stop() is not answered with a new start.
TEST_F(ProviderControlTest, AConnectThatEndsByItselfIsStartedAgainWithABackOff) {
  // The first "connect" reads 2 and leaves 1, the second reads 1 and leaves 0, both exiting with
  // 3; the third reads 0 and stays up.
  testing::put(tools_.path() / "die-connect", "2\n");
  ProviderControl control(options(true));
  const auto began = std::chrono::steady_clock::now();
  control.start(data_.path());
  // Eight words: the three set-up words, two pairs of "connect" and "connect-died", and the third
  // "connect".
  ASSERT_TRUE(wait_words(8)) << testing::slurp(tools_.path() / "words.log");
  const auto took = std::chrono::steady_clock::now() - began;
  control.stop();
  EXPECT_EQ(words(), (std::vector<std::string>{"unregister", "register", "seed", "connect", "connect-died", "connect",
                                               "connect-died", "connect", "connect-ended", "unregister"}));
  // The two waits add up to 1 s + 2 s. There is no upper bound, since a busy machine may take
  // longer.
  EXPECT_GE(took, std::chrono::seconds(3));
  std::vector<std::string> restarts;
  for (const std::string& line : lines_) {
    if (line.find("provider ended") != std::string::npos || line.find("started again") != std::string::npos) {
      restarts.push_back(line);
    }
  }
  // The first connect counts as start 1, so the restarts are numbered 2 and 3. The list being
  // exact also shows that stop() added no further end or start.
  EXPECT_EQ(restarts, (std::vector<std::string>{
                          "[windows_cloud_files] provider ended unasked exit=3",
                          "[windows_cloud_files] provider started again start=2 after_ms=1000",
                          "[windows_cloud_files] provider ended unasked exit=3",
                          "[windows_cloud_files] provider started again start=3 after_ms=2000",
                      }));
  EXPECT_FALSE(control.connected());
}

}  // namespace
}  // namespace kelvo::cloud_files
