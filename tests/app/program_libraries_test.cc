// What each program loads before its main runs, as the dynamic loader lists it
// (LD_TRACE_LOADED_OBJECTS, as ldd asks): kelvon, which answers --help and --version
// itself, only the C++ library; the core it becomes (kelvo-core) neither GTK nor the
// web engine, its windows and dialogs being the window process's program
// (kelvo-window), which loads both; kelvo-invoke,
// which answers the commands that need nothing of the program itself, only the C++
// library, and kelvo-invoke-core, which it becomes for every other, neither the web
// engine nor GTK; poppler only the PDF page helper loads.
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

// kelvo-invoke-core, built beside kelvo-invoke.
std::string invoke_core_path() {
  return (std::filesystem::path(KELVO_INVOKE_PATH).parent_path() / "kelvo-invoke-core").string();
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
  ASSERT_TRUE(loads(core, "libglib-2.0")) << core;
  for (const char* web : {"libwebkit2gtk-4.1", "libjavascriptcoregtk-4.1"}) {
    EXPECT_FALSE(loads(core, web)) << core;
    EXPECT_TRUE(loads(window, web)) << window;
    EXPECT_FALSE(loads(invoke, web)) << invoke;
  }
  EXPECT_TRUE(loads(window, "libgtk-3")) << window;
  EXPECT_FALSE(loads(core, "libpoppler")) << core;
  const std::string invoke_core = loaded_objects(invoke_core_path());
  ASSERT_TRUE(loads(invoke_core, "libsqlite3")) << invoke_core;
  for (const char* library : {"libgtk-3", "libwebkit2gtk-4.1", "libpoppler"}) {
    EXPECT_FALSE(loads(invoke_core, library)) << invoke_core;
  }
}

// The core runs on GLib's main loop alone, its windows and dialogs being window
// processes: neither its ELF file names a toolkit library, nor does the loader load one
// for it (GTK, GDK with gdk-pixbuf, ATK, the web engine, GTK's Wayland client; the X
// client library stays, Cairo's, which draws the previews).
TEST(ProgramLibraries, TheCoreNeedsAndLoadsNoToolkitOrWebEngine) {
  const std::string core = loaded_objects(KELVO_CORE_PATH);
  testing::TempFolder scratch;
  const testing::ProcessRun elf = testing::run_process({"/usr/bin/readelf", "-d", KELVO_CORE_PATH}, {}, scratch.path());
  ASSERT_EQ(elf.exit_code, 0) << elf.err;
  ASSERT_NE(elf.out.find("(NEEDED)"), std::string::npos) << elf.out;
  for (const char* library : {"libgtk", "libgdk", "libatk", "libwebkit", "libjavascriptcore", "libwayland"}) {
    EXPECT_EQ(core.find(library), std::string::npos) << library << " loaded\n" << core;
    EXPECT_EQ(elf.out.find(library), std::string::npos) << library << " needed\n" << elf.out;
  }
}

// The core's tray and notifications speak their D-Bus protocols themselves: no indicator
// library with its GTK menus, no notification library; the menu is served by
// libdbusmenu-glib, which needs GLib alone.
TEST(ProgramLibraries, TheCoresTrayAndNotificationsLoadNoIndicatorOrNotificationLibrary) {
  const std::string core = loaded_objects(KELVO_CORE_PATH);
  ASSERT_TRUE(loads(core, "libdbusmenu-glib")) << core;
  for (const char* library : {"libayatana-appindicator3", "libayatana-indicator3", "libayatana-ido3-0.4",
                              "libdbusmenu-gtk3", "libnotify"}) {
    EXPECT_FALSE(loads(core, library)) << library << "\n" << core;
  }
}

// kelvo-invoke answers the standalone commands (a greeting, a missing argument's
// rejection) loading nothing beyond the C++ library: no network, database, keyring,
// GLib or picture library is loaded before a command needs it.
TEST(ProgramLibraries, KelvoInvokeLoadsOnlyTheCppLibraryForTheCommandsThatNeedNothingElse) {
  const std::string invoke = loaded_objects(KELVO_INVOKE_PATH);
  ASSERT_TRUE(loads(invoke, "libstdc++")) << invoke;
  for (const char* library : {"libcurl", "libsqlite3", "libcrypto", "libsecret-1", "libglib-2.0", "libfontconfig",
                              "libmicrohttpd", "libcairo", "libtiff", "libgtk-3"}) {
    EXPECT_FALSE(loads(invoke, library)) << library << "\n" << invoke;
  }
}

// kelvo-invoke alone in a folder (no kelvo-invoke-core beside it) answers the commands
// that need nothing of the program, as kelvo-invoke-core answers them, and names the
// program it cannot become for anything else.
TEST(ProgramLibraries, KelvoInvokeAloneAnswersTheStandaloneCommandsAndNamesTheMissingCoreOtherwise) {
  testing::TempFolder scratch;
  const std::filesystem::path alone = scratch.path() / "kelvo-invoke";
  std::filesystem::copy_file(KELVO_INVOKE_PATH, alone);
  const std::vector<std::string> env = {"HOME=" + scratch.path().string(),
                                        "XDG_DATA_HOME=" + (scratch.path() / "data").string(),
                                        "KELVO_INVOKE_MEMORY_KEYRING=1"};
  struct Case {
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{{"greet", R"({"name":"A"})"}}, Case{{"greet", "{}"}}, Case{{"is_macos"}},
                        Case{{"pick_history_folder"}}}) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> front = {alone.string()};
    std::vector<std::string> full = {invoke_core_path()};
    front.insert(front.end(), c.args.begin(), c.args.end());
    full.insert(full.end(), c.args.begin(), c.args.end());
    const testing::ProcessRun answered = testing::run_process(front, env, scratch.path());
    const testing::ProcessRun expected = testing::run_process(full, env, scratch.path());
    EXPECT_EQ(answered.exit_code, expected.exit_code);
    EXPECT_EQ(answered.out, expected.out);
    EXPECT_EQ(answered.err, expected.err);
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"get_drives"}, {"greet", "not json"}, {"--help"}, {}}) {
    std::vector<std::string> front = {alone.string()};
    front.insert(front.end(), args.begin(), args.end());
    const testing::ProcessRun run = testing::run_process(front, env, scratch.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("kelvo-invoke: cannot start " + (scratch.path() / "kelvo-invoke-core").string()),
              std::string::npos)
        << run.err;
  }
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
