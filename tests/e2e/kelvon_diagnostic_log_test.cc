// The running program's standard error holds warnings and errors only: the timing
// lines of its work (here the thumbnail of a file it has just recorded) go to the data
// root's diagnostic log, each with its time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"

#include "e2e/e2e_support.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using namespace std::chrono_literals;

TEST(KelvonDiagnosticLog, TimingLinesGoToTheLogFileAndNotToStandardError) {
  if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
  testing::TempFolder home;
  const fs::path output = home.path() / "kelvon.out";
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  const std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  e2e::Invoker invoke(home.path(), env);
  const fs::path folder = home.path() / "Projects";
  fs::create_directories(folder);
  const std::string id = invoke.add_local_drive("Projects", folder);
  ASSERT_FALSE(id.empty());

  e2e::Child kelvon({KELVON_PATH}, env, output);
  ASSERT_TRUE(kelvon.started());
  {
    std::ofstream(folder / "notes.txt") << "first draft of the brief\n";
  }
  const fs::path diagnostics = home.path() / "data/app.kelvo.desktop/KELVO/Logs/diagnostics.log";
  // Recorded, then its thumbnail drawn in the background: a timing line per job.
  ASSERT_TRUE(wait_until(
      [&] { return slurp(diagnostics).find("[perf] version_thumb_worker drive=" + id + " file=notes.txt") != std::string::npos; },
      120s))
      << slurp(diagnostics) << "\n" << slurp(output);
  EXPECT_TRUE(kelvon.running());
  const std::string text = slurp(diagnostics);
  static const std::regex timed_line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[[a-z_]+\] .*)");
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), timed_line)) << text.substr(start, end - start);
    start = end + 1;
  }
  const std::string out = slurp(output);
  EXPECT_EQ(out.find("[perf]"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvo
