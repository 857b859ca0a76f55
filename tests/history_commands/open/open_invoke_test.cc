// Opening versions through kelvo-invoke, each call a process of its own on one data
// folder: its recording opener prints every start, and the copies it leaves are
// cleaned up by the next open.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProcessRun;

// Each call starts the built program afresh, so whatever one call leaves for the next must lie on
// disk under home_, which holds the data, config and runtime folders. folder_ is the drive being
// versioned. invoke hands back the raw exit code and output for calls that should fail; invoked
// demands success, parses standard output and keeps standard error in last_err_, where printed
// looks for the opener and event lines.
class OpenInvokeTest : public ::testing::Test {
 protected:
  ProcessRun invoke(const std::string& command, const json& args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                    "XDG_RUNTIME_DIR=" + home_.path().string(), "HOME=" + home_.path().string(),
                                    "KELVO_INVOKE_MEMORY_KEYRING=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return testing::run_process({KELVO_INVOKE_PATH, command, args.dump()}, env, home_.path());
  }
  json invoked(const std::string& command, const json& args, std::vector<std::string> extra_env = {}) {
    ProcessRun run = invoke(command, args, std::move(extra_env));
    // This is an EXPECT because the fatal ASSERT form cannot be used in a function that returns a
    // value. A failed call gives back a null value, so a caller that turns its "id" into a string
    // then throws.
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    last_err_ = run.err;
    return run.exit_code == 0 ? json::parse(run.out) : json();
  }
  std::string add_folder_drive() {
    return invoked("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "local"},
                                               {"localMountPath", folder_.path().string()}}}})["id"];
  }
  std::string checkpoint(const std::string& drive, const std::string& file, const std::string& bytes) {
    // The bytes must be on the drive before the command runs, since the command is given only the
    // drive and the name.
    testing::put(folder_.path() / file, bytes);
    return invoked("history_create_user_checkpoint", {{"driveId", drive}, {"fileName", file}})["id"];
  }
  // The added newline ties the match to the end of a line, so a longer line that merely begins
  // with the text does not count. Only the latest call made through invoked is searched, not one
  // made through invoke.
  bool printed(const std::string& line) const { return last_err_.find(line + "\n") != std::string::npos; }

  testing::TempFolder home_;
  testing::TempFolder folder_;
  std::string last_err_;
};

TEST_F(OpenInvokeTest, AVersionOpensInItsApplicationAndTheNextOpenRemovesTheOldSibling) {
  const std::string drive = add_folder_drive();
  const std::string v1 = checkpoint(drive, "notes.txt", "first words");
  // The live file moves on, so a copy reading "first words" can only come from the version.
  testing::put(folder_.path() / "notes.txt", "later words");
  const json args = {{"driveId", drive}, {"fileName", "notes.txt"}, {"versionId", v1}, {"forceIsolated", true}};

  const std::string first = invoked("open_history_version_in_default_app", args)["openedPath"];
  EXPECT_EQ(first, (folder_.path() / "notes_kelvo_new.txt").string());
  EXPECT_EQ(testing::slurp(first), "first words");
  // The arguments are printed as a JSON array, so the expected line is built with the same dump
  // and quotes the path in the same way.
  EXPECT_TRUE(printed("opener " + json(std::vector<std::string>{"open", first}).dump())) << last_err_;
  EXPECT_TRUE(printed("event open-history-version-progress {\"percent\":100}")) << last_err_;

  const std::string second = invoked("open_history_version_in_default_app", args)["openedPath"];
  // The first copy is gone when this call returns, yet its name is not used again: the new copy is
  // numbered 2.
  EXPECT_EQ(second, (folder_.path() / "notes_kelvo_new_2.txt").string());
  EXPECT_FALSE(fs::exists(first));  // unchanged since it was written: cleaned up
  EXPECT_EQ(testing::slurp(folder_.path() / "notes.txt"), "later words");

  // A desktop entry the desktop lists for the type opens it; anything else is refused.
  json with_app = args;
  with_app["applicationBundlePath"] = "org.gnome.TextEditor.desktop";
  // The entry is listed for txt in this call's environment only; it must be passed again for the
  // next call.
  const std::vector<std::string> apps = {"KELVO_INVOKE_OPENER_APPS=txt=org.gnome.TextEditor.desktop"};
  const std::string third = invoked("open_history_version_in_default_app", with_app, apps)["openedPath"];
  EXPECT_TRUE(printed("opener " +
                      json(std::vector<std::string>{"open-with", "org.gnome.TextEditor.desktop", third}).dump()))
      << last_err_;
  with_app["applicationBundlePath"] = "/usr/bin/gedit";
  // The same list is passed, so the refusal comes from the path not being in it.
  ProcessRun refused = invoke("open_history_version_in_default_app", with_app, apps);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("invalid_input"), std::string::npos);
}

TEST_F(OpenInvokeTest, AFileWithoutItsFolderOpensAsATemporaryCopyThatAFailedStartRemoves) {
  const std::string drive = add_folder_drive();
  const std::string v1 = checkpoint(drive, "poster.psd", "poster bytes");
  // With the drive removed and the live file deleted, only the history still holds the bytes and
  // no sibling can be placed beside the file.
  invoked("remove_drive", {{"id", drive}});
  fs::remove(folder_.path() / "poster.psd");
  const json args = {{"driveId", drive}, {"fileName", "poster.psd"}, {"versionId", v1}};

  const fs::path copy = invoked("open_history_version_in_default_app", args)["openedPath"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), home_.path() / "kelvo");
  EXPECT_TRUE(copy.filename().string().starts_with("KELVON_poster_"));
  EXPECT_EQ(testing::slurp(copy), "poster bytes");

  // The same version is asked for again, so the path of the earlier copy shows what is left: a
  // failed start leaves no copy there, not even the one from the successful open.
  ProcessRun failed = invoke("open_history_version_in_default_app", args, {"KELVO_INVOKE_OPENER_FAIL=1"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("open_failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace kelvo
