// kelvo-invoke as a developer runs it: a separate process, its own data folder.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/process_run.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

using testing::ProcessRun;
using testing::slurp;

// Every call starts a new process, so whatever one call leaves for the next must go through files
// under `home_`; nothing carries over in memory.
class KelvoInvoke : public ::testing::Test {
 protected:
  // `args` holds the command name first and, where the command takes arguments, one JSON text
  // after it; the program path goes in front of both.
  ProcessRun invoke(std::vector<std::string> args) {
    args.insert(args.begin(), KELVO_INVOKE_PATH);
    // The data, config and home folders all point into the temporary folder, which keeps a run
    // away from the real settings of whoever runs the tests.
    return testing::run_process(std::move(args),
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                home_.path());
  }

  // GoogleTest builds a new fixture for each test, so calls within one test share this folder and
  // different tests don't.
  testing::TempFolder home_;
};

TEST_F(KelvoInvoke, SettingsRoundTripThroughTheDataFolder) {
  ProcessRun first = invoke({"get_settings_preferences"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto settings = nlohmann::json::parse(first.out);
  // An exact count: a preference added to or dropped from the reply has to be counted here too.
  EXPECT_EQ(settings.size(), 29u);
  // `rfind` from position 0 can match only at the start, so this pins the key order of the raw
  // text, which a parsed object doesn't show.
  EXPECT_EQ(first.out.rfind(R"({"maxVersionsPerFile":200,"localRetentionHours":72,)", 0), 0u) << first.out;

  // The value 5 is accepted with a null reply, yet the next process reads back 10: a low number is
  // raised, not refused.
  ProcessRun set = invoke({"set_max_versions_per_file", R"({"value":5})"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "null\n");
  ProcessRun again = invoke({"get_settings_preferences"});
  EXPECT_NE(again.out.find(R"("maxVersionsPerFile":10)"), std::string::npos) << again.out;
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "data/app.kelvo.desktop/KELVO/Metadata/app_preferences.json"));
}

TEST_F(KelvoInvoke, AddingALocalFolderMakesItAWorkspace) {
  // The Korean folder name must come through the JSON argument, the reply and the path on disk
  // unchanged.
  const auto folder = home_.path() / "Projects" / "작업파일";
  std::filesystem::create_directories(folder);
  nlohmann::json args = {{"newDrive", {{"name", "Work"}, {"type", "local"}, {"localMountPath", folder.string()}}}};
  ProcessRun added = invoke({"add_drive", args.dump()});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  auto drive = nlohmann::json::parse(added.out);
  EXPECT_EQ(drive.size(), 16u) << added.out;
  EXPECT_EQ(drive["localMountPath"], folder.string());

  // The drive's id is also written inside the folder itself, and must equal the one in the reply.
  auto sidecar = nlohmann::json::parse(slurp(folder / ".kelvo/workspace.json"));
  EXPECT_EQ(sidecar["driveId"], drive["id"]);
  EXPECT_EQ(sidecar["name"], "Work");

  ProcessRun activity = invoke({"activity_list"});
  ASSERT_EQ(activity.exit_code, 0) << activity.err;
  auto entries = nlohmann::json::parse(activity.out);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0]["kind"], "drive.add");
  EXPECT_EQ(entries[0]["meta"]["driveId"], drive["id"]);

  // Added again, the folder is refused as already protected and nothing more is logged.
  ProcessRun again = invoke({"add_drive", args.dump()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "drive_already_added\n");
  ProcessRun listed = invoke({"get_drives"});
  EXPECT_EQ(nlohmann::json::parse(listed.out).size(), 1u) << listed.out;
  // `entries` was read before the refused call, so an equal size shows that the refusal logged
  // nothing.
  EXPECT_EQ(nlohmann::json::parse(invoke({"activity_list"}).out).size(), entries.size());
}

TEST_F(KelvoInvoke, RepliesAndRejections) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Exit code 0 goes with a reply on standard output, 1 with a command that was refused, and 2
  // with argument text that doesn't parse. Command names are case-sensitive, and 5.0 is refused as
  // a floating point number although its value is whole.
  const Case cases[] = {
      {{"greet", R"({"name":"A"})"}, 0, "\"안녕하세요, A! KELVO에서 인사드려요.\"\n", ""},
      {{"is_macos"}, 0, "false\n", ""},
      {{"Get_drives"}, 1, "", "Command Get_drives not found\n"},
      {{"greet"}, 1, "", "invalid args `name` for command `greet`: command greet missing required key name\n"},
      {{"set_max_versions_per_file", R"({"value":5.0})"}, 1, "",
       "invalid args `value` for command `set_max_versions_per_file`: invalid type: floating point "
       "`5.0`, expected u32\n"},
      // An asynchronous command is awaited.
      {{"set_ai_version_summary_enabled", R"({"enabled":false})"}, 0,
       "{\"enabled\":false,\"accountHubConfigured\":true,\"hubAuthReady\":false}\n", ""},
      {{"greet", "{not json"}, 2, "", "kelvo-invoke: ARGS_JSON is not valid JSON\n"},
  };
  // Both streams are compared whole, so a success must print nothing on standard error and a
  // failure nothing on standard output.
  for (const auto& c : cases) {
    ProcessRun r = invoke(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace kelvo
