// The shell integration commands through the real dispatcher with a recording desktop
// opener: what the desktop is handed (argv only), which addresses and applications
// are refused, the activity entries and when they are skipped, and the fixed answers.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "activity/activity_log.h"
#include "core/recording_desktop_opener.h"
#include "desktop_shell/program_restart.h"
#include "support/commands_fixture.h"
#include "support/scoped_environment.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

// Sends the shell integration commands by name through the dispatcher and checks three results of
// each: the JSON answer or refusal code, the argument lists a recording opener collected, and the
// activity log under root_. The constructor puts the recorder in place of the desktop opener
// before a command runs, so no real program is started. Tests that add applications, files or
// services do so before the command that depends on them. Both the recorder and the log accumulate
// within a test, so their checks cover every command sent so far.
class ShellIntegrationCommands : public CommandsTest {
 protected:
  // GIMP is registered before Krita, and the tests below expect it as the default for psd. The
  // recorder is provided under its interface type, which is how the commands find it, while the
  // fixture keeps its own pointer to read the calls.
  ShellIntegrationCommands() {
    opener_->add_app("psd", {"org.gimp.GIMP.desktop", "GIMP"});
    opener_->add_app("psd", {"org.kde.krita.desktop", "Krita"});
    env_.state->services->provide<DesktopOpener>(opener_);
  }

  // A listing that fails comes back as an empty list, so a size check reports it instead of
  // value() being read from an error.
  std::vector<ActivityItem> shell_activity() {
    auto listed = activity_log_list(root_.path(), 50);
    return listed.ok() ? listed.value() : std::vector<ActivityItem>{};
  }

  // Initialized before the constructor's body runs, which already adds applications to it.
  std::shared_ptr<RecordingDesktopOpener> opener_ = std::make_shared<RecordingDesktopOpener>();
};

TEST_F(ShellIntegrationCommands, RevealTrimsThePathAndLogsTheFileName) {
  const std::string file = (root_.path() / "work" / "poster.psd").string();
  EXPECT_TRUE(ok("reveal_in_finder", {{"path", "  " + file + "  "}}).is_null());
  EXPECT_EQ(opener_->calls(), (std::vector<std::vector<std::string>>{{"reveal", file}}));  // need not exist
  const auto activity = shell_activity();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].kind, "os.reveal.ok");
  // The whole object is compared, so an extra or renamed key fails too.
  EXPECT_EQ(activity[0].meta, (nlohmann::json{{"path", file}, {"fileName", "poster.psd"}, {"fallback", false}}));
}

TEST_F(ShellIntegrationCommands, BadPathsAreRefusedBeforeAnythingStartsOrIsLogged) {
  // Spaces only, empty, a line break inside, and 262,145 characters: both commands must give the
  // same code for each.
  for (const std::string& path : std::vector<std::string>{"   ", "", "/tmp/a\nb", std::string(262145, 'a')}) {
    EXPECT_EQ(rejected("reveal_in_finder", {{"path", path}}), "invalid_path");
    EXPECT_EQ(rejected("open_in_default_app", {{"path", path}}), "invalid_path");
  }
  // Checked once after the loop, so a single call or entry left by any of the eight commands fails
  // the test.
  EXPECT_TRUE(opener_->calls().empty());
  EXPECT_TRUE(shell_activity().empty());
}

TEST_F(ShellIntegrationCommands, OpenHandsFilesAndAllowedAddressesOnWhole) {
  // The space, ampersand, caret and apostrophe mean something to command shells; the name must
  // arrive as one unquoted, unsplit argument. The file is created because a missing one is
  // refused.
  const auto odd = root_.path() / "R&D ^draft's.psd";
  put(odd, "x");
  const std::string address = "https://example.com/review?a=1&b=2#c";
  // A blank application counts as none given: the recorded call is "open", not "open-with".
  EXPECT_TRUE(ok("open_in_default_app", {{"path", odd.string()}, {"applicationBundlePath", "   "}}).is_null());
  EXPECT_TRUE(ok("open_in_default_app", {{"path", address}}).is_null());
  // The scheme is matched whatever its case, but the address is passed on as written, capitals
  // included.
  EXPECT_TRUE(ok("open_in_default_app", {{"path", "MAILTO:team@example.com?subject=review"}}).is_null());
  EXPECT_TRUE(ok("open_in_default_app", {{"path", "kelvo://open?x=1"}}).is_null());
  EXPECT_TRUE(ok("open_in_default_app",
                 {{"path", odd.string()}, {"applicationBundlePath", " org.kde.krita.desktop "}})
                  .is_null());
  EXPECT_EQ(opener_->calls(), (std::vector<std::vector<std::string>>{
                                  {"open", odd.string()},
                                  {"open-address", address},
                                  {"open-address", "MAILTO:team@example.com?subject=review"},
                                  {"open-address", "kelvo://open?x=1"},
                                  {"open-with", "org.kde.krita.desktop", odd.string()}}));
  const auto activity = shell_activity();
  ASSERT_FALSE(activity.empty());
  // The first and the last open both use the odd file, so its name is expected at the end of the
  // list whichever way the log is ordered by time.
  EXPECT_EQ(activity.back().kind, "os.open.ok");
  EXPECT_EQ(activity.back().meta["fileName"], "R&D ^draft's.psd");
}

TEST_F(ShellIntegrationCommands, RefusedTargetsStartNothingAndLogTheFailure) {
  const auto file = root_.path() / "poster.psd";
  // The file exists, so the cases that use it can only be refused for their application.
  put(file, "x");
  struct Case {
    std::string path;
    // When empty, the argument is left out of the command altogether rather than sent as null.
    std::optional<std::string> application;
    const char* code;
  };
  // Only the missing file answers open_failed; the rest are invalid input. The plain https address
  // is refused because an application comes with it, even a registered one, since addresses
  // without one are accepted.
  const Case cases[] = {
      {(root_.path() / "missing.psd").string(), std::nullopt, "open_failed"},
      {"file:///etc/passwd", std::nullopt, "invalid_input"},
      {"javascript://alert(1)", std::nullopt, "invalid_input"},
      {"https://example.com/a b", std::nullopt, "invalid_input"},
      {"https://example.com", "org.gimp.GIMP.desktop", "invalid_input"},
      {file.string(), "/usr/bin/rm", "invalid_input"},
      {file.string(), "evil.desktop", "invalid_input"},
      {file.string(), std::string(262145, 'a'), "invalid_input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    nlohmann::json args = {{"path", c.path}};
    if (c.application) args["applicationBundlePath"] = *c.application;
    EXPECT_EQ(rejected("open_in_default_app", args), c.code);
  }
  EXPECT_TRUE(opener_->calls().empty());
  const auto activity = shell_activity();
  ASSERT_EQ(activity.size(), 7u);  // the over-long application is refused before the attempt
  for (const auto& item : activity) {
    EXPECT_EQ(item.kind, "os.open.fail");
    // The log holds open_failed even for the cases whose caller was told invalid_input.
    EXPECT_EQ(item.meta["errorCode"], "open_failed");
  }
}

TEST_F(ShellIntegrationCommands, ABusyIoLockSkipsTheEntryButNotTheWork) {
  // "held" tells the test that the other thread has the lock, and "release" tells that thread to
  // let go. Without the first, the command could run before the lock was taken.
  std::promise<void> held, release;
  std::thread holder([&] {
    auto guard = env_.state->io_lock->lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // The lock is still held here, so a command that waited for it would hang the test on this line.
  EXPECT_TRUE(ok("reveal_in_finder", {{"path", "/srv/art/a.psd"}}).is_null());
  release.set_value();
  // Joined before the log is read, and before the promises the thread refers to go out of scope.
  holder.join();
  EXPECT_EQ(opener_->calls().size(), 1u);
  EXPECT_TRUE(shell_activity().empty());
}

TEST_F(ShellIntegrationCommands, TheDesktopsApplicationsForAFileType) {
  // The name shown to the user, not the entry's id.
  EXPECT_EQ(ok("default_app_for_history_file", {{"fileName", " cover.PSD "}}), "GIMP");
  // With an empty display name the answer falls back to the entry's id without its ".desktop"
  // ending.
  opener_->add_app("kra", {"org.kde.krita.desktop", ""});
  EXPECT_EQ(ok("default_app_for_history_file", {{"fileName", "sketch.kra"}}), "org.kde.krita");
  EXPECT_TRUE(ok("default_app_for_history_file", {{"fileName", "notes.xyz"}}).is_null());
  EXPECT_EQ(rejected("default_app_for_history_file", {{"fileName", "  "}}), "invalid_input");
  // Icons are asked for, yet iconPngBase64 stays null; the first registered application is marked
  // as the default.
  EXPECT_EQ(ok("list_macos_apps_to_open_file", {{"fileName", "cover.psd"}, {"includeIcons", true}}),
            nlohmann::json::parse(R"([
              {"bundlePath":"org.gimp.GIMP.desktop","displayName":"GIMP","iconPngBase64":null,"isDefault":true},
              {"bundlePath":"org.kde.krita.desktop","displayName":"Krita","iconPngBase64":null,"isDefault":false}])"));
  // No application gives an empty list here, where the default application command answers null.
  EXPECT_EQ(ok("list_macos_apps_to_open_file", {{"fileName", "a.xyz"}, {"includeIcons", false}}),
            nlohmann::json::array());
  EXPECT_EQ(rejected("list_macos_apps_to_open_file", {{"fileName", " "}, {"includeIcons", false}}), "invalid_input");
}

TEST_F(ShellIntegrationCommands, AnAdobeInstallationNamesTheDefaultButIsNotOfferedToOpenWith) {
  ScopedEnvironment vars;
  const std::filesystem::path program_files = root_.path() / "Program Files";
  // The folder name carries a year, but the expected application name is plain "Adobe Photoshop".
  put(program_files / "Adobe" / "Adobe Photoshop 2024" / "Photoshop.exe", "MZ");
  vars.set("KELVO_ADOBE_PROGRAM_FILES", program_files.string());
  // The desktop lists nothing for psb: the installation found is the file's application.
  EXPECT_EQ(ok("default_app_for_history_file", {{"fileName", "poster.psb"}}), "Adobe Photoshop");
  // It cannot be started with the file here, so the open-with list offers only the desktop's.
  EXPECT_EQ(ok("list_macos_apps_to_open_file", {{"fileName", "poster.psb"}, {"includeIcons", false}}),
            nlohmann::json::array());
  // For psd the desktop does list applications: the installation adds no third entry and does not
  // replace GIMP as the default.
  EXPECT_EQ(ok("list_macos_apps_to_open_file", {{"fileName", "cover.psd"}, {"includeIcons", false}}).size(), 2u);
  EXPECT_EQ(ok("default_app_for_history_file", {{"fileName", "cover.psd"}}), "GIMP");
}

TEST_F(ShellIntegrationCommands, FixedAnswersAndTheRestart) {
  EXPECT_TRUE(ok("get_file_type_icon_png_base64", {{"extension", "psd"}}).is_null());
  EXPECT_EQ(rejected("get_tray_icon_base64", {{"theme", "dark"}}), "tray icon only on macOS");
  // An overlong theme gets invalid_input instead of the macOS answer, so the argument is checked
  // first.
  EXPECT_EQ(rejected("get_tray_icon_base64", {{"theme", std::string(33, 'd')}}), "invalid_input");
  // Must come before the service is provided below: without a ProgramRestart the command is
  // refused.
  EXPECT_EQ(rejected("relaunch_application", nlohmann::json::object()), "relaunch_unavailable");
  int restarts = 0;
  // The hook only counts, so the test process keeps running. It refers to a local variable and
  // must not be called after this test ends.
  env_.state->services->provide<desktop_shell::ProgramRestart>(
      std::make_shared<desktop_shell::ProgramRestart>(desktop_shell::ProgramRestart{[&] { ++restarts; }}));
  EXPECT_TRUE(ok("relaunch_application", nlohmann::json::object()).is_null());
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace kelvo::testing
