// A kelvon started without a session bus: whatever bus it then uses (and the keyring
// activated on it) ends with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "e2e/e2e_support.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using namespace std::chrono_literals;

// The bus and keyring daemons running with `home` as their HOME (so started for this
// test's kelvon): their pids.
std::set<pid_t> daemons_of_home(const fs::path& home) {
  std::set<pid_t> found;
  const std::string home_entry = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string exe = fs::read_symlink(e.path() / "exe", ec).filename().string();
    if (ec || (exe != "dbus-daemon" && exe != "gnome-keyring-daemon")) continue;
    const std::string environ = slurp(e.path() / "environ");
    size_t at = 0;
    while (at < environ.size()) {
      const size_t end = environ.find('\0', at);
      const std::string entry = environ.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (entry == home_entry) found.insert(static_cast<pid_t>(std::stol(name)));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// Puts back this process's session bus address when the test ends.
class WithoutSessionBus {
 public:
  WithoutSessionBus() {
    if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = given;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~WithoutSessionBus() {
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(KelvonSessionBus, WithoutABusTheBusAndKeyringItUsesEndWithIt) {
  for (const char* tool : {"Xvfb", "dbus-daemon"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1680x1100x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  // The desktop's own environment but no session bus named (and none at the runtime
  // folder's "bus"): GLib would autolaunch one on the display.
  std::vector<std::string> env;
  for (const std::string& entry : e2e::kelvon_environment(home.path(), xvfb->name())) {
    if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(entry);
  }
  WithoutSessionBus no_bus;
  std::set<pid_t> seen;
  {
    e2e::Child kelvon({KELVON_PATH}, env, log);
    ASSERT_TRUE(kelvon.started());
    // The program reaches the bus at start (the tray, the credential store).
    ASSERT_TRUE(wait_until(
        [&] {
          seen = daemons_of_home(home.path());
          return !seen.empty();
        },
        90s))
        << "no session bus came up for the program\n" << slurp(log);
    EXPECT_TRUE(kelvon.running()) << slurp(log);
    kelvon.stop();
  }
  std::set<pid_t> left;
  const bool all_ended = wait_until(
      [&] {
        left = daemons_of_home(home.path());
        return left.empty();
      },
      30s);
  EXPECT_TRUE(all_ended) << left.size() << " of the daemons started for the program outlived it\n" << slurp(log);
  for (const pid_t pid : left) ::kill(pid, SIGTERM);  // this test's own leftovers
}

}  // namespace
}  // namespace kelvo
