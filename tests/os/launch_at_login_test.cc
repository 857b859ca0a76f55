// The autostart entry names the program the user starts: kelvon, also when the desktop
// program it handed over to (kelvo-core) writes the entry.
#include "os/autostart/launch_at_login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAtLoginProgram, TheDesktopProgramNamesTheKelvonBesideIt) {
  testing::TempFolder dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path lone = dir.path() / "lone";
  const fs::path linked = dir.path() / "linked";
  for (const auto& folder : {bin, lone, linked}) fs::create_directories(folder);
  testing::put(bin / "kelvon", "launcher");
  testing::put(bin / "kelvo-core", "core");
  testing::put(lone / "kelvo-core", "core");
  testing::put(linked / "kelvo-core", "core");
  fs::create_symlink(bin / "kelvon", linked / "kelvon");
  struct Case {
    fs::path running;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {bin / "kelvo-core", bin / "kelvon"},
      {bin / "kelvon", bin / "kelvon"},
      {lone / "kelvo-core", lone / "kelvo-core"},      // no kelvon beside it
      {linked / "kelvo-core", linked / "kelvo-core"},  // a link is not taken for the program
      {bin / "kelvo-invoke", bin / "kelvo-invoke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running.string());
    EXPECT_EQ(launch_at_login_program_for(c.running), c.want);
  }
}

}  // namespace
}  // namespace kelvo
