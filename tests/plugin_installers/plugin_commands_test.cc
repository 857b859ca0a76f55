/*
 * Drives the plug-in commands the way a caller does, by name and JSON arguments, and checks their
 * replies together with the files, logs and opener calls they leave behind. The first tests call
 * answer_plugin_job directly with hand-made jobs to pin down the three ways a job can fail to
 * answer: too slow, throwing, or dropped. Later tests go through ok() and rejected(), with the
 * fixture's private folders and variables deciding what the installers find. The last test repeats
 * an install through the separate command-line program, so there state passes only through the
 * environment and the disk.
 */
#include "plugin_installers/commands/plugin_install_commands.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/recording_desktop_opener.h"
#include "plugin_fixture.h"
#include "support/commands_fixture.h"
#include "support/folder_change_wait.h"
#include "support/process_run.h"

extern char** environ;

namespace kelvo::plugin_installers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put;
using testing::slurp;

class PluginCommandsTest : public testing::CommandsTest, public testing::PluginEnvironment {
 protected:
  // This is a reference into the state itself, so what a test provides or replaces here is what
  // the commands it calls afterwards will use.
  Services& services() { return *env_.state->services; }
};

TEST_F(PluginCommandsTest, ASlowJobAnswersItsTimeOutCodeAndStillEndsWithItsEffects) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  const fs::path marker = temp_.path() / "marker.txt";
  // finished goes in by reference because a promise cannot be copied; the test body owns it and
  // waits on done before it reaches its end. The path and the shared future are copied, so the job
  // holds its own.
  PluginJob job{[released, marker, &finished]() -> Result<nlohmann::json> {
                  released.wait();
                  put(marker, "written");
                  finished.set_value();
                  return nlohmann::json{{"status", "installed"}};
                },
                200ms, "photoshop_plugin_install_timeout", "photoshop_plugin_install_join|"};
  const auto started = std::chrono::steady_clock::now();
  CommandReply reply = answer_plugin_job(services(), std::move(job));
  // The job cannot end before release is set further down, so a reply at this point can only come
  // from the 200 ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(reply.ok);
  // The reply's text is JSON, so a bare code arrives as a string with its quotation marks.
  EXPECT_EQ(reply.json, "\"photoshop_plugin_install_timeout\"");
  // Only now can the job go on. The marker is therefore written after the caller has had its
  // timeout reply, which shows that giving up the wait does not stop the job.
  release.set_value();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(slurp(marker), "written");
}

TEST_F(PluginCommandsTest, AThrowingJobAnswersTheJoinPrefixAndTheFailure) {
  PluginJob job{[]() -> Result<nlohmann::json> { throw std::runtime_error("boom \"quoted\""); }, 10s,
                "illustrator_plugin_status_timeout", "illustrator_plugin_status_join|"};
  CommandReply reply = answer_plugin_job(services(), std::move(job));
  ASSERT_FALSE(reply.ok);
  // Parsing takes off the JSON layer of quoting. The backslashes still expected below belong to
  // the message itself: boom "quoted" is reported as a quoted string with its inner marks escaped.
  // What stands between "task " and the ending is left unchecked.
  const std::string text = nlohmann::json::parse(reply.json).get<std::string>();
  EXPECT_TRUE(text.starts_with("illustrator_plugin_status_join|task ")) << text;
  EXPECT_TRUE(text.ends_with(" panicked with message \"boom \\\"quoted\\\"\"")) << text;
}

TEST_F(PluginCommandsTest, AJobDroppedUnrunIsCancelled) {
  // The replacement takes the function and destroys it on return without calling it. The reply
  // must come from that destruction: waiting out the 10 s would give the timeout code and fail the
  // prefix check.
  services().spawn_blocking = [](std::function<void()>) {};  // a pool shutting down
  PluginJob job{[]() -> Result<nlohmann::json> { return nlohmann::json::object(); }, 10s,
                "premiere_plugin_install_timeout", "premiere_plugin_install_join|"};
  CommandReply reply = answer_plugin_job(services(), std::move(job));
  ASSERT_FALSE(reply.ok);
  const std::string text = nlohmann::json::parse(reply.json).get<std::string>();
  EXPECT_TRUE(text.starts_with("premiere_plugin_install_join|task ")) << text;
  EXPECT_TRUE(text.ends_with(" was cancelled")) << text;
}

TEST_F(PluginCommandsTest, AnInstallPastTheShortenedBoundTimesOutAndStillWritesItsMarkers) {
  auto settings = std::make_shared<PluginCommandSettings>();
  settings->install_wait = 300ms;
  services().provide<PluginCommandSettings>(settings);
  photoshop_package("1.0.0");
  install_fake_upia();
  vars_.set("FAKE_UPIA_INSTALL_SLEEP", "2");
  vars_.set("FAKE_UPIA_PLUGIN_DIR", (external_dir() / "app.kelvo.desktop.photoshop_1.0.0").string());
  EXPECT_EQ(rejected("retry_photoshop_plugin_install", nlohmann::json::object()), "photoshop_plugin_install_timeout");
  // The install goes on unobserved: its last effect is the digest marker.
  ASSERT_TRUE(testing::wait_for_folder_change(
      metadata(""), [&] { return fs::exists(metadata("uxp-installed-ccx-sha256.txt")); }, 60s));
  // The digest marker comes last, so once it has been seen the version marker must already be
  // complete.
  EXPECT_EQ(slurp(metadata("uxp-installed-ccx-version.txt")), "1.0.0\n");
  EXPECT_EQ(ok("get_photoshop_plugin_install_status", nlohmann::json::object())["status"], "installed");
}

TEST_F(PluginCommandsTest, ArgumentsOfAnyKindAreIgnored) {
  vars_.set("KELVO_SKIP_UXP_INSTALL", "1");
  const nlohmann::json skipped{{"message", "KELVO_SKIP_UXP_INSTALL"}, {"status", "skipped_env"}};
  EXPECT_EQ(ok("retry_photoshop_plugin_install", nlohmann::json::object()), skipped);
  // Even a "force" argument does not get past the skip variable, since arguments are not looked
  // at; the variables alone steer the command.
  EXPECT_EQ(ok("retry_photoshop_plugin_install", {{"state", 1}, {"force", true}}), skipped);
  EXPECT_EQ(ok("retry_photoshop_plugin_install", nlohmann::json::array({1, 2})), skipped);
  // The status still tells the real state.
  EXPECT_EQ(ok("get_photoshop_plugin_install_status", {{"x", 1}})["status"], "skipped_no_ccx");
  EXPECT_EQ(ok("get_premiere_plugin_install_status", nlohmann::json::object())["status"], "skipped_no_ccx");
  EXPECT_EQ(ok("get_illustrator_plugin_install_status", nlohmann::json::object())["status"], "skipped_no_zip");
}

TEST_F(PluginCommandsTest, TheStatusSaysWhetherTheHostApplicationIsInstalled) {
  const fs::path program_files = temp_.path() / "Program Files";
  // Two bytes are enough for a host to count as installed, so the check goes by the file's place
  // and name, not by whether it could run.
  testing::put(program_files / "Adobe" / "Adobe Illustrator 2024" / "Illustrator.exe", "MZ");
  testing::put(program_files / "Adobe" / "Adobe Photoshop Elements 2024" / "Photoshop.exe", "MZ");
  vars_.set("KELVO_ADOBE_PROGRAM_FILES", program_files.string());
  EXPECT_EQ(ok("get_illustrator_plugin_install_status", nlohmann::json::object())["hostInstalled"], true);
  EXPECT_EQ(ok("get_photoshop_plugin_install_status", nlohmann::json::object())["hostInstalled"], false)
      << "Photoshop Elements is not Photoshop";
  EXPECT_EQ(ok("get_premiere_plugin_install_status", nlohmann::json::object())["hostInstalled"], false);
  vars_.unset("KELVO_ADOBE_PROGRAM_FILES");
  EXPECT_EQ(ok("get_illustrator_plugin_install_status", nlohmann::json::object())["hostInstalled"], false);
}

TEST_F(PluginCommandsTest, RetriesWithoutPackagesAnswerTheInstallersCodes) {
  // The fixture sets the force variables for Photoshop and Premiere, so a host running elsewhere
  // on the machine cannot turn these two answers into a skip.
  EXPECT_EQ(rejected("retry_photoshop_plugin_install", nlohmann::json::object()), "no_bundled_ccx");
  EXPECT_EQ(rejected("retry_premiere_plugin_install", nlohmann::json::object()), "no_bundled_ccx");
  EXPECT_EQ(rejected("retry_illustrator_plugin_install", nlohmann::json::object()), "no_bundled_zip");
}

TEST_F(PluginCommandsTest, RevealHandsThePackageToTheOpener) {
  auto opener = std::make_shared<RecordingDesktopOpener>();
  services().provide<DesktopOpener>(opener);
  fs::path ccx = photoshop_package("1.0.0");
  // The parentheses around the expected JSON keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(ok("reveal_bundled_photoshop_ccx", {{"ignored", true}}), (nlohmann::json{{"ccxPath", ccx.string()}}));
  fs::path zip = temp_.path() / "kelvo-illustrator-cep-1.0.0.zip";
  testing::write_zip(zip, {{"index.html", "x"}});
  vars_.set("KELVO_ILLUSTRATOR_CEP_PATH", zip.string());
  EXPECT_EQ(ok("reveal_bundled_illustrator_cep", nlohmann::json::object()), (nlohmann::json{{"zipPath", zip.string()}}));
  EXPECT_EQ(opener->calls(), (std::vector<std::vector<std::string>>{{"reveal", ccx.string()}, {"reveal", zip.string()}}));
  EXPECT_EQ(rejected("reveal_bundled_premiere_ccx", nlohmann::json::object()), "no_bundled_ccx");
}

TEST_F(PluginCommandsTest, RevealWithoutAPackageOrAnOpener) {
  EXPECT_EQ(rejected("reveal_bundled_photoshop_ccx", nlohmann::json::object()), "no_bundled_ccx");
  EXPECT_EQ(rejected("reveal_bundled_illustrator_cep", nlohmann::json::object()), "no_bundled_zip");
  // With no package, its absence is the answer; with one in place, the failure to open it shows
  // instead. The package is thus looked up before the opener is needed.
  photoshop_package("1.0.0");
  EXPECT_EQ(rejected("reveal_bundled_photoshop_ccx", nlohmann::json::object()), "open_failed|open_failed");
}

TEST_F(PluginCommandsTest, FacilitiesThisDesktopLacksGiveFixedAnswers) {
  EXPECT_EQ(ok("list_file_provider_domains", {{"anything", 1}}), nlohmann::json::array());
  EXPECT_TRUE(ok("pick_macos_application_bundle", nlohmann::json::object()).is_null());
  EXPECT_TRUE(ok("pick_local_folder", nlohmann::json::object()).is_null());
}

TEST_F(PluginCommandsTest, TheStartupChecksLogTheirOutcomesWithoutPackages) {
  auto logged = [&](const std::string& name, const std::string& line) {
    // A search for part of a line, because the log puts text of its own in front of each message.
    return slurp(metadata(name)).find(line) != std::string::npos;
  };
  const auto all_logged = [&] {
    return logged("uxp-install.log", "startup: failed (no_bundled_ccx)") &&
           logged("premiere-uxp-install.log", "startup: failed (no_bundled_ccx)") &&
           logged("cep-illustrator-install.log", "startup: failed (no_bundled_zip)");
  };
  // The folder is watched before the checks start, so no line is written unseen.
  std::thread checks([&] { start_plugin_startup_checks(env_.state); });
  (void)testing::wait_for_folder_change(metadata(""), all_logged, 60s);
  // The wait's result is dropped on purpose: after the join each log is checked by itself, so a
  // failure points to the log that lacks its line.
  checks.join();
  EXPECT_TRUE(logged("uxp-install.log", "startup: failed (no_bundled_ccx)"));
  EXPECT_TRUE(logged("premiere-uxp-install.log", "startup: failed (no_bundled_ccx)"));
  EXPECT_TRUE(logged("cep-illustrator-install.log", "startup: failed (no_bundled_zip)"));
}

// The developer's tool, end to end: the same environment a user would give it.
TEST_F(PluginCommandsTest, KelvoInvokeInstallsAndReportsThePlugins) {
  fs::path ccx = photoshop_package("1.0.0");
  fs::path upia = install_fake_upia();
  fs::path zip = temp_.path() / "kelvo-illustrator-cep-2.0.0.zip";
  testing::write_zip(zip, {{"CSXS/manifest.xml", "<m/>"}, {"index.html", "<html/>"}});
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The fixture has unset this name and the next one, so the copied list holds no earlier entry
  // that could win over the ones appended here.
  env.push_back("FAKE_UPIA_PLUGIN_DIR=" + (external_dir() / "app.kelvo.desktop.photoshop_1.0.0").string());
  env.push_back("KELVO_ILLUSTRATOR_CEP_PATH=" + zip.string());
  env.push_back("KELVO_INVOKE_MEMORY_KEYRING=1");
  // Each call is a new process, so nothing held in memory carries over from one command to the
  // next.
  auto invoke = [&](const std::string& name) {
    return testing::run_process({KELVO_INVOKE_PATH, name}, env, temp_.path());
  };
  auto retry = invoke("retry_photoshop_plugin_install");
  ASSERT_EQ(retry.exit_code, 0) << retry.err;
  EXPECT_EQ(nlohmann::json::parse(retry.out)["status"], "installed");
  auto status = invoke("get_photoshop_plugin_install_status");
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out)["status"], "installed");
  auto illustrator = invoke("retry_illustrator_plugin_install");
  ASSERT_EQ(illustrator.exit_code, 0) << illustrator.err;
  EXPECT_EQ(nlohmann::json::parse(illustrator.out)["status"], "installed");
  EXPECT_EQ(slurp(extension_dir() / "index.html"), "<html/>");
  // The install says what it did in its log, not on standard error.
  EXPECT_EQ(illustrator.err.find("[illustrator-cep]"), std::string::npos) << illustrator.err;
  EXPECT_NE(slurp(metadata("cep-illustrator-install.log")).find("] installing kelvo-illustrator-cep-2.0.0.zip"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::plugin_installers
