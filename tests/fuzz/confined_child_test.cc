// The confined child (confined_child.h): what it may change, what it is refused and
// reported for, that other processes' writes meanwhile are not its findings, and how
// it runs where it cannot be confined.
#include "fuzz/confined_child.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

char g_confined_label[64];

void set_confined_label(const char* text) { std::snprintf(g_confined_label, sizeof g_confined_label, "%s", text); }

class ConfinedChildTest : public ::testing::Test {
 protected:
  Confinement confinement() const {
    return {folder_.path(), folder_.path() / "view", g_confined_label, sizeof g_confined_label};
  }
  // A path outside the writable folder that nothing else uses.
  fs::path outside(const std::string& name) const {
    return "/var/tmp/kelvo-confined-" + std::to_string(::getpid()) + "-" + name;
  }

  TempFolder folder_;
};

TEST_F(ConfinedChildTest, ChangesInsideGoOnAndEveryChangeElsewhereIsRefusedAndNamed) {
  const fs::path inside = folder_.path() / "inside";
  const fs::path file = outside("file"), folder = outside("folder"), by_shell = outside("shell");
  const ConfinedRun run = run_confined(confinement(), [&] {
    set_confined_label("inside");
    put(inside / "a.txt", "a");
    fs::rename(inside / "a.txt", inside / "b.txt");
    set_confined_label("file");
    std::ofstream(file) << "x";
    set_confined_label("folder from a thread");
    std::thread([&] {
      std::error_code ignored;
      fs::create_directories(folder / "deeper", ignored);
    }).join();
    set_confined_label("shell");
    const std::string command = "touch " + by_shell.string() + " 2>/dev/null";
    return std::string(std::system(command.c_str()) == 0 ? "touched" : "refused");
  });
  std::error_code ignored;
  for (const fs::path& p : {file, folder, by_shell}) fs::remove_all(p, ignored);
  if (!run.confined()) GTEST_SKIP() << "no confinement here: " << run.unconfined_why;

  EXPECT_EQ(run.abnormal_end(), "");
  EXPECT_EQ(run.report, "refused");
  EXPECT_EQ(slurp(inside / "b.txt"), "a");
  ASSERT_EQ(run.refused.size(), 3u);
  EXPECT_EQ(run.refused[0].call, "openat");
  EXPECT_EQ(run.refused[0].path, file.string());
  EXPECT_EQ(run.refused[0].label, "file");
  EXPECT_TRUE(run.refused[1].call.starts_with("mkdir")) << run.refused[1].call;
  EXPECT_EQ(run.refused[1].path, folder.string());
  EXPECT_EQ(run.refused[1].label, "folder from a thread");
  EXPECT_EQ(run.refused[2].path, by_shell.string()) << "a process the child started is watched too";
  EXPECT_EQ(run.refused[2].label, "shell");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(by_shell));
}

// Another process writes outside the folder all through the child's run (the child
// sees the writes, and waits for several of them): none of it is the child's finding.
TEST_F(ConfinedChildTest, WritesOfOtherProcessesMeanwhileAreNotTheChilds) {
  const fs::path written = outside("writer");
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int n = 0;; ++n) {
      std::ofstream(written) << n;
      ::usleep(1000);  // the writer's pace, as another program's would be; the test waits for its writes
    }
  }
  const ConfinedRun run = run_confined(confinement(), [&] {
    std::string first;
    while (first.empty()) first = slurp(written);
    int changes = 0;
    for (std::string last = first; changes < 20;) {
      const std::string now = slurp(written);
      if (!now.empty() && now != last) ++changes, last = now;
    }
    return std::string("saw 20 writes");
  });
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  std::error_code ignored;
  fs::remove(written, ignored);
  if (!run.confined()) GTEST_SKIP() << "no confinement here: " << run.unconfined_why;
  EXPECT_EQ(run.abnormal_end(), "");
  EXPECT_EQ(run.report, "saw 20 writes");
  EXPECT_TRUE(run.refused.empty()) << run.refused.front().call << " " << run.refused.front().path;
}

TEST_F(ConfinedChildTest, AChildThatDiesIsToldApart) {
  const ConfinedRun crashed = run_confined(confinement(), []() -> std::string {
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    return "not reached";
  });
  EXPECT_EQ(crashed.abnormal_end(), "killed by signal 11 (Segmentation fault)");
  EXPECT_EQ(crashed.report, "");
  const ConfinedRun exited = run_confined(confinement(), []() -> std::string { std::_Exit(3); });
  EXPECT_EQ(exited.abnormal_end(), "exited with 3");
}

// Where unshare is refused (as it is without the right to make namespaces), the
// function still runs, in an ordinary child, and the run says why it was not confined.
TEST_F(ConfinedChildTest, WhereNamespacesAreRefusedTheChildRunsUnconfinedAndSaysWhy) {
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // unshare fails with EPERM from here on, for this process and its children.
    sock_filter refuse_unshare[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(refuse_unshare)), refuse_unshare};
    std::string text = "no filter";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0) {
      const ConfinedRun run = run_confined(confinement(), [&] {
        put(folder_.path() / "ran.txt", "ran");
        return std::string("ran");
      });
      text = run.unconfined_why + "\n" + run.report + "\n" + run.abnormal_end();
    }
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(answer[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(answer[0]);
  ::waitpid(helper, nullptr, 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(text, "not run as root\nran\n");
  } else {
    EXPECT_EQ(text, "unshare(CLONE_NEWNS) refused: Operation not permitted\nran\n");
  }
  EXPECT_EQ(slurp(folder_.path() / "ran.txt"), "ran");
}

}  // namespace
}  // namespace kelvo::testing
