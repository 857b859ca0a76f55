// What each program loads before its main runs, as the dynamic loader lists it
// (LD_TRACE_LOADED_OBJECTS, as ldd asks): kelvon, which answers --help and --version
// itself, only the C++ library; the core it becomes (kelvo-core) no web engine, its
// windows being the window process's program (kelvo-window), which does; kelvo-invoke
// neither the web engine nor GTK; poppler only the PDF page helper loads.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_run.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

std::string loaded_objects(const std::string& program) {
  testing::TempFolder scratch;
  const testing::ProcessRun run =
      testing::run_process({program}, {"LD_TRACE_LOADED_OBJECTS=1", "HOME=" + scratch.path().string()},
                           scratch.path());
  EXPECT_EQ(run.exit_code, 0) << program << ": " << run.err;
  return run.out;
}

bool loads(const std::string& objects, const std::string& library) {
  return objects.find(library + ".so") != std::string::npos;
}

TEST(ProgramLibraries, KelvonLoadsOnlyTheCppLibraryTheCoreNoWebEngineItsWindowProcessDoesKelvoInvokeNoToolkit) {
  const std::string kelvon = loaded_objects(KELVON_PATH);
  const std::string core = loaded_objects(KELVO_CORE_PATH);
  const std::string window = loaded_objects(KELVO_WINDOW_PATH);
  const std::string invoke = loaded_objects(KELVO_INVOKE_PATH);
  ASSERT_TRUE(loads(kelvon, "libstdc++")) << kelvon;  // the listing is the loader's
  for (const char* toolkit : {"libglib-2.0", "libgtk-3", "libsqlite3"}) EXPECT_FALSE(loads(kelvon, toolkit)) << kelvon;
  ASSERT_TRUE(loads(core, "libgtk-3")) << core;
  for (const char* web : {"libwebkit2gtk-4.1", "libjavascriptcoregtk-4.1"}) {
    EXPECT_FALSE(loads(core, web)) << core;
    EXPECT_TRUE(loads(window, web)) << window;
    EXPECT_FALSE(loads(invoke, web)) << invoke;
  }
  EXPECT_FALSE(loads(invoke, "libgtk-3")) << invoke;
  EXPECT_FALSE(loads(core, "libpoppler")) << core;
  EXPECT_FALSE(loads(invoke, "libpoppler")) << invoke;
}

// kelvon alone in a folder (no kelvo-core beside it) still answers --version and
// --help, which need nothing else; anything else names the program it cannot become.
TEST(ProgramLibraries, KelvonAloneAnswersItsFlagsAndNamesTheMissingCoreOtherwise) {
  testing::TempFolder scratch;
  const std::filesystem::path alone = scratch.path() / "kelvon";
  std::filesystem::copy_file(KELVON_PATH, alone);
  const std::vector<std::string> env = {"HOME=" + scratch.path().string()};
  const testing::ProcessRun version = testing::run_process({alone.string(), "--version"}, env, scratch.path());
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string("kelvon ") + KELVO_VERSION + "\n");
  const testing::ProcessRun help = testing::run_process({alone.string(), "--help"}, env, scratch.path());
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find("--process-queue-item DOMAIN_ID ITEM_ID"), std::string::npos) << help.out;
  const testing::ProcessRun start = testing::run_process({alone.string()}, env, scratch.path());
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_NE(start.err.find("cannot start " + (scratch.path() / "kelvo-core").string()), std::string::npos) << start.err;
}

// kelvo-window started by hand (not by the core, with its link) says what it is for
// and ends at once.
TEST(ProgramLibraries, TheWindowProgramStartedByHandSaysWhatItIsForAndEnds) {
  testing::TempFolder scratch;
  const testing::ProcessRun run =
      testing::run_process({KELVO_WINDOW_PATH}, {"HOME=" + scratch.path().string()}, scratch.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("run kelvon instead"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kelvo
