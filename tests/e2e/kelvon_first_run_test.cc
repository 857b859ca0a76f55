// kelvon as a user meets it: the real program on an X display of its own, its
// window shown, the first-run pages answered from the keyboard, the outcome read
// from the data folder. The screenshot stays in the build folder as an artefact.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/temp_folder.h"

extern char** environ;

namespace kelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process started with an argv (no shell); killed when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log,
        int extra_fd = -1) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& e : env) env_strings.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    (void)extra_fd;
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; its exit code, or -1.
int run(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int status = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return condition();
}

bool have(const char* program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(KelvonFirstRun, ShowsTheWindowAndCompletesSetupFromThePage) {
  for (const char* tool : {"Xvfb", "xdotool", "import", "convert"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "e2e.log";
  const fs::path runtime_dir = home.path() / "runtime";
  fs::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);

  // A display of our own: the lowest free number from 90 up.
  int display = 90;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) ||
         fs::exists("/tmp/.X" + std::to_string(display) + "-lock")) {
    ++display;
  }
  const std::string display_name = ":" + std::to_string(display);
  Child xvfb({"Xvfb", display_name, "-screen", "0", "1680x1100x24", "-nolisten", "tcp"}, {}, log);
  ASSERT_TRUE(xvfb.started());
  ASSERT_TRUE(wait_until([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 20s))
      << slurp(log);

  const std::vector<std::string> env = {
      "DISPLAY=" + display_name,
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home.path() / "data").string(),
      "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
      "XDG_STATE_HOME=" + (home.path() / "state").string(),
      "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
      "XDG_RUNTIME_DIR=" + runtime_dir.string(),
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
  };
  Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());

  const fs::path ids = home.path() / "window-id.txt";
  ASSERT_TRUE(wait_until(
      [&] {
        return run({"xdotool", "search", "--onlyvisible", "--name", "^KELVO$"}, env, ids) == 0;
      },
      60s))
      << "no KELVO window appeared\n" << slurp(log);
  std::string window = slurp(ids);
  window = window.substr(0, window.find('\n'));

  // The page has drawn when the window holds more than a handful of colours.
  const fs::path shot = home.path() / "first-run.png";
  const fs::path colours = home.path() / "colours.txt";
  ASSERT_TRUE(wait_until(
      [&] {
        fs::remove(colours);
        return run({"import", "-display", display_name, "-window", window, shot.string()}, env, log) == 0 &&
               run({"convert", shot.string(), "-format", "%k", "info:"}, env, colours) == 0 &&
               std::stoi("0" + slurp(colours)) > 20;
      },
      60s))
      << "the window stayed blank\n" << slurp(log);
  fs::create_directories(KELVO_ARTIFACT_DIR);
  fs::copy_file(shot, fs::path(KELVO_ARTIFACT_DIR) / "kelvon-first-run.png",
                fs::copy_options::overwrite_existing);

  // The language page has its Korean button focused; the welcome page its start button.
  const fs::path prefs = home.path() / "data/app.kelvo.desktop/KELVO/Metadata/app_preferences.json";
  auto press_enter = [&] {
    run({"xdotool", "windowfocus", "--sync", window}, env, log);
    return run({"xdotool", "key", "--window", window, "Return"}, env, log) == 0;
  };
  ASSERT_TRUE(wait_until([&] { return press_enter() && fs::exists(prefs); }, 30s))
      << "choosing the language saved nothing\n" << slurp(log);
  EXPECT_NE(slurp(prefs).find("\"uiLocale\": \"ko\""), std::string::npos);
  ASSERT_TRUE(wait_until(
      [&] {
        press_enter();
        std::this_thread::sleep_for(500ms);
        return slurp(prefs).find("\"setupCompleted\": true") != std::string::npos;
      },
      30s))
      << "setup was not completed\n" << slurp(prefs) << "\n" << slurp(log);
  EXPECT_NE(slurp(prefs).find("\"onboardingTourStep\": \"open_panel\""), std::string::npos);
}

}  // namespace
}  // namespace kelvo
