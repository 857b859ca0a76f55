// The Live Guard and AutoRecover settings commands through the real dispatcher, read
// back from the preferences file.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/commands_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Sends the live guard and AutoRecover settings through the dispatcher and checks what reaches the
// preferences file. Tests of the setters call ok() or rejected() and then stored(), which parses
// the file afresh, so they see what was written and not just what was answered. Other tests go the
// opposite way and put a preferences file in place to see how a command reads it. The AutoRecover
// status tests also point process-wide environment variables at folders below the data root while
// the command runs.
class LiveGuardSettingsTest : public testing::CommandsTest {
 protected:
  fs::path prefs_file() const { return root_.path() / "Metadata" / "app_preferences.json"; }
  // A missing file or key gives a marker string instead of an exception, so a failed comparison
  // shows which it was. A key stored as null comes back as null, which keeps a cleared setting
  // apart from one that was never written.
  nlohmann::json stored(const std::string& key) {
    if (!fs::exists(prefs_file())) return "(no file)";
    return nlohmann::json::parse(testing::slurp(prefs_file())).value(key, nlohmann::json("(absent)"));
  }
};

TEST_F(LiveGuardSettingsTest, ComfortPresetsAreStoredByTheirWordAndReadBackAsTimings) {
  struct Case {
    nlohmann::json preset;
    std::string stored;
    uint32_t tick_ms;
    uint32_t tick_stable_ms;
  };
  // Input is trimmed and its case ignored, short forms map to one stored word, and empty text
  // means balanced. The last row leaves "balanced" in the file, which the check after the refusals
  // relies on.
  const Case cases[] = {
      {"  Protect  ", "protection", 8000, 20000}, {"protection", "protection", 8000, 20000},
      {"LARGE_FILE", "large_file", 20000, 60000}, {"largefile", "large_file", 20000, 60000},
      {"", "balanced", 12000, 30000},           {"Balanced", "balanced", 12000, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset.dump());
    EXPECT_TRUE(ok("set_live_guard_comfort_preset", {{"preset", c.preset}}).is_null());
    EXPECT_EQ(stored("liveGuardComfortPreset"), c.stored);
    // The timing comes from a second command, which shows that the stored preset drives it.
    EXPECT_EQ(ok("get_live_guard_background_timing", nlohmann::json::object()),
              nlohmann::json({{"tickMs", c.tick_ms}, {"tickStableMs", c.tick_stable_ms}}));
  }
  // The hyphen makes "large-file" unknown, although "large_file" and "largefile" are both
  // accepted.
  for (const char* refused : {"fast", "large-file", "protected"}) {
    EXPECT_EQ(rejected("set_live_guard_comfort_preset", {{"preset", refused}}), "invalid_input") << refused;
  }
  EXPECT_EQ(stored("liveGuardComfortPreset"), "balanced") << "a refused preset changes nothing";
}

// The stored word is read as it is (capitals made small, not trimmed).
TEST_F(LiveGuardSettingsTest, AStoredPresetIsMappedWithoutTrimming) {
  // The words go straight into the file, past the checks of the set command. "LargeFile" becomes
  // "largefile" and matches, while the hyphen and the leading space prevent a match, and the
  // reader then falls back to the balanced 12000 instead of failing.
  const std::pair<std::string, uint32_t> cases[] = {
      {"Protection", 8000}, {"LargeFile", 20000}, {"large-file", 12000}, {" protect", 12000}};
  for (const auto& [word, tick] : cases) {
    testing::put(prefs_file(), nlohmann::json({{"liveGuardComfortPreset", word}}).dump());
    EXPECT_EQ(ok("get_live_guard_background_timing", nlohmann::json::object())["tickMs"], tick) << word;
  }
}

TEST_F(LiveGuardSettingsTest, TheCheckpointLimitIsClampedOrCleared) {
  // The limit is held between 1048576 (1 MiB) and 17179869184 (16 GiB): 1 is raised to the lower
  // bound, 1048577 passes unchanged and 20000000000 is cut to the upper one. Zero is not raised to
  // the minimum; like null, it clears the limit.
  const std::pair<nlohmann::json, nlohmann::json> cases[] = {
      {1, 1048576},
      {1048576, 1048576},
      {1048577, 1048577},
      {20000000000ull, 17179869184ull},
      {0, nullptr},
      {nullptr, nullptr},
  };
  for (const auto& [sent, kept] : cases) {
    EXPECT_TRUE(ok("set_live_guard_max_checkpoint_bytes", {{"maxBytes", sent}}).is_null());
    EXPECT_EQ(stored("liveGuardMaxCheckpointBytes"), kept) << sent;
  }
  // A negative number is refused as a bad argument, not clamped to the minimum.
  EXPECT_NE(rejected("set_live_guard_max_checkpoint_bytes", {{"maxBytes", -1}}).find("invalid args `maxBytes`"),
            std::string::npos);
}

TEST_F(LiveGuardSettingsTest, OutsideTheDataRootAStagingRootMustBeAnExistingFolder) {
  testing::TempFolder elsewhere;
  const fs::path picked = elsewhere.path() / "Picked";
  fs::create_directories(picked);
  // The link's target is a folder that is accepted by its own path, so the refusal below is due to
  // the link.
  fs::create_directory_symlink(picked, elsewhere.path() / "link");
  struct Case {
    fs::path path;
    const char* code;  // none: accepted
  };
  // The accepted folder has to come first: each later refusal is checked against it as the value
  // still stored. The path with ".." names a folder that does not exist either, yet it answers
  // invalid_input and not path_not_found.
  const Case cases[] = {
      {picked, nullptr},
      {elsewhere.path() / "missing" / "deep", "path_not_found"},
      {elsewhere.path() / "link", "invalid_path"},
      {root_.path() / ".." / "escape", "invalid_input"},
  };
  for (const Case& c : cases) {
    if (c.code == nullptr) {
      EXPECT_TRUE(ok("set_live_guard_staging_root", {{"path", c.path.string()}}).is_null()) << c.path;
      EXPECT_EQ(stored("liveGuardStagingRoot"), c.path.string());
      continue;
    }
    EXPECT_EQ(rejected("set_live_guard_staging_root", {{"path", c.path.string()}}), c.code) << c.path;
    EXPECT_EQ(stored("liveGuardStagingRoot"), picked.string()) << "a refusal stores nothing";
  }
  EXPECT_FALSE(fs::exists(elsewhere.path() / "missing")) << "nothing is created outside the data root";
  // This is where the ".." path would have landed, beside the data root.
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "escape"));
}

TEST_F(LiveGuardSettingsTest, AStagingRootMustBeAbsoluteAndIsCreated) {
  // Despite its name, this "outside" folder lies inside the data root, where missing levels are
  // created.
  const fs::path staging = root_.path() / "outside" / "Staging" / "deep";
  // The spaces around the path are dropped before it is stored.
  EXPECT_TRUE(ok("set_live_guard_staging_root", {{"path", " " + staging.string() + " "}}).is_null());
  EXPECT_EQ(stored("liveGuardStagingRoot"), staging.string());
  EXPECT_TRUE(fs::is_directory(staging));

  // None of these is absolute here; a Windows drive path counts as relative on a POSIX system.
  for (const char* refused : {"Staging", "./Staging", "C:\\Staging\\"}) {
    EXPECT_EQ(rejected("set_live_guard_staging_root", {{"path", refused}}), "invalid_input") << refused;
    // A refused relative path must not have been created below the data root.
    EXPECT_FALSE(fs::exists(root_.path() / refused));
  }
  EXPECT_EQ(stored("liveGuardStagingRoot"), staging.string()) << "a refusal stores nothing";

  // A folder that cannot be made: a file stands in the way.
  testing::put(root_.path() / "blocker", "file");
  // Even inside the data root, where folders are normally created, a failed creation answers
  // path_not_found.
  EXPECT_EQ(rejected("set_live_guard_staging_root", {{"path", (root_.path() / "blocker" / "s").string()}}),
            "path_not_found");
  EXPECT_EQ(stored("liveGuardStagingRoot"), staging.string());

  for (const nlohmann::json& clear : {nlohmann::json("  "), nlohmann::json(nullptr)}) {
    // The setting is filled again before each round, so the null seen afterwards comes from this
    // round's call.
    testing::put(prefs_file(), nlohmann::json({{"liveGuardStagingRoot", staging.string()}}).dump());
    EXPECT_TRUE(ok("set_live_guard_staging_root", {{"path", clear}}).is_null());
    EXPECT_EQ(stored("liveGuardStagingRoot"), nullptr) << clear;
  }
}

TEST_F(LiveGuardSettingsTest, AutoRecoverCaptureIsSwitchedAndItsFoldersListed) {
  const fs::path home = root_.path() / "home";
  const fs::path appdata = root_.path() / "appdata";
  fs::create_directories(home / "AppData/Roaming/Adobe/Adobe Photoshop 2025/AutoRecover");
  fs::create_directories(home / "AppData/Roaming/Adobe/Adobe Photoshop 2024");  // no AutoRecover folder
  // It has an AutoRecover folder but is not Photoshop, so it must be missing from the status.
  fs::create_directories(home / "AppData/Roaming/Adobe/Adobe Illustrator/AutoRecover");
  fs::create_directories(appdata / "Adobe/Adobe Photoshop CC/AutoRecover");
  fs::create_directories(root_.path() / "marked");
  // One bookmark has spaces around it and the other names a missing folder. The first is listed
  // trimmed and the second is left out, but customBookmarkCount still counts both.
  testing::put(prefs_file(), nlohmann::json({{"adobeAutorecoverFolderBookmarks",
                                              {" " + (root_.path() / "marked").string() + " ",
                                               (root_.path() / "missing").string()}}})
                                 .dump());
  const char* old_home = std::getenv("HOME");
  // The text is copied because a later setenv may invalidate the pointer getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  setenv("APPDATA", appdata.c_str(), 1);

  EXPECT_TRUE(ok("set_adobe_autorecover_enabled", {{"enabled", false}}).is_null());
  nlohmann::json status = ok("get_adobe_autorecover_status", nlohmann::json::object());

  unsetenv("APPDATA");
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(stored("adobeAutorecoverEnabled"), false);
  // Folders are listed even while capture is switched off. JSON arrays compare in order, so the
  // roots must come as written here, which is also their path order: appdata, home, marked.
  EXPECT_EQ(status, nlohmann::json({{"enabled", false},
                                    {"discoveredRoots",
                                     {(appdata / "Adobe/Adobe Photoshop CC/AutoRecover").string(),
                                      (home / "AppData/Roaming/Adobe/Adobe Photoshop 2025/AutoRecover").string(),
                                      (root_.path() / "marked").string()}},
                                    {"customBookmarkCount", 2}}));
  EXPECT_TRUE(ok("set_adobe_autorecover_enabled", {{"enabled", true}}).is_null());
  EXPECT_EQ(ok("get_adobe_autorecover_status", nlohmann::json::object())["enabled"], true);
}

TEST_F(LiveGuardSettingsTest, TheStatusListsTheWineFolderAndTheEnvironmentsFolders) {
  const fs::path home = root_.path() / "home";
  const fs::path wine = root_.path() / "wine";
  fs::create_directories(home);
  fs::create_directories(wine / "drive_c/users/designer/AppData/Roaming/Adobe/Adobe Photoshop 2024/AutoRecover");
  // This belongs to a user other than the one USER names below, so it must not be listed.
  fs::create_directories(wine / "drive_c/users/someone/AppData/Roaming/Adobe/Adobe Photoshop 2023/AutoRecover");
  fs::create_directories(root_.path() / "env one");
  fs::create_directories(root_.path() / "env two");
  testing::put(root_.path() / "a file", "");
  // A colon-separated list with one of each awkward entry: relative, missing, empty, with a
  // trailing slash, a plain file and a repeat. Only "env one" and "env two" should remain, once
  // each and without the slash.
  const std::string dirs = "relative/folder:" + (root_.path() / "missing").string() + ":" +
                           (root_.path() / "env one").string() + "::" + (root_.path() / "env two").string() + "/:" +
                           (root_.path() / "a file").string() + ":" + (root_.path() / "env one").string();
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // The optional keeps a variable that was not set apart from one set to empty text, so each can
  // be put back as it was.
  std::vector<Saved> saved;
  for (const char* name : {"HOME", "WINEPREFIX", "USER", "KELVO_ADOBE_AUTORECOVER_DIRS"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  setenv("HOME", home.c_str(), 1);
  setenv("WINEPREFIX", wine.c_str(), 1);
  setenv("USER", "designer", 1);
  setenv("KELVO_ADOBE_AUTORECOVER_DIRS", dirs.c_str(), 1);
  nlohmann::json status = ok("get_adobe_autorecover_status", nlohmann::json::object());
  // The environment is restored before the result is checked, so a failed expectation cannot leave
  // it changed for later tests.
  for (const Saved& s : saved) {
    if (s.value) setenv(s.name, s.value->c_str(), 1);
    else unsetenv(s.name);
  }
  EXPECT_EQ(status["discoveredRoots"],
            nlohmann::json({(root_.path() / "env one").string(), (root_.path() / "env two").string(),
                            (wine / "drive_c/users/designer/AppData/Roaming/Adobe/Adobe Photoshop 2024/AutoRecover")
                                .string()}));
}

TEST_F(LiveGuardSettingsTest, TheHostBridgeStatusIsFixed) {
  // Uses call() to get at the raw reply text, so the order of the keys and the lack of spaces are
  // checked too.
  CommandReply reply = call("get_host_bridge_status", nlohmann::json::object());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, R"({"enabled":false,"liveGuardRuntimeEnabled":false,"reason":"live_guard_disabled"})");
  // Asking for the status must not create the folder that holds the preferences file.
  EXPECT_FALSE(fs::exists(root_.path() / "Metadata"));
}

}  // namespace
}  // namespace kelvo
