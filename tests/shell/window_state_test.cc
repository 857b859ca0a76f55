/*
 * Exercises saving and loading of window states against real files in temporary folders. A store
 * goes out as one JSON object keyed by window label and comes back equal. Absent keys take
 * defaults, while a file that cannot be used is renamed with its reason and yields an empty store.
 * The saver refuses stores that break the loader's limits, so it does not write what a later load
 * would set aside. One test turns on a write fault that must be off again before anything else
 * saves.
 */
#include "shell/desktop/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "support/temp_folder.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::read_text;
using kelvo::testing::write_text;

// The names of the files in `folder` other than the state file.
std::vector<std::string> set_aside(const fs::path& folder) {
  std::vector<std::string> names;
  // The iterator gives no fixed order and throws if the folder is missing, so callers only check
  // for emptiness or for a single name, in a folder that exists.
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename() != kWindowStateFileName) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(WindowStateTest, SavedEntriesLoadBackAndTheFileIsAnObjectByLabel) {
  kelvo::testing::TempFolder tmp;
  const fs::path folder = tmp.path() / "state" / "app.kelvo.desktop";  // created by the save
  WindowStateStore store;
  // The values are width, height, x, y, maximized, fullscreen, visible and decorated. A negative x
  // is legitimate and must survive the round trip.
  store["main"] = {1600, 1000, -40, 25, false, false, true, true};
  store["account-auth"] = {480, 640, 2000, 300, true, true, false, false};
  ASSERT_TRUE(save_window_state(folder, store).ok());

  EXPECT_EQ(load_window_state(folder), store);
  // Compared as exact text, which pins the key order and the indentation. Labels come out sorted:
  // "account-auth" was added second but is written first.
  EXPECT_EQ(read_text(folder / ".window-state.json"), R"({
  "account-auth": {
    "width": 480,
    "height": 640,
    "x": 2000,
    "y": 300,
    "maximized": true,
    "fullscreen": true,
    "visible": false,
    "decorated": false
  },
  "main": {
    "width": 1600,
    "height": 1000,
    "x": -40,
    "y": 25,
    "maximized": false,
    "fullscreen": false,
    "visible": true,
    "decorated": true
  }
})");
  EXPECT_TRUE(set_aside(folder).empty());  // no temporary file left

  // Saving again replaces the whole file.
  WindowStateStore smaller;
  // "account-auth" is absent here and must be gone after the save: entries are not merged with
  // those already in the file.
  smaller["main"] = {800, 600, 0, 0, true, false, true, true};
  ASSERT_TRUE(save_window_state(folder, smaller).ok());
  EXPECT_EQ(load_window_state(folder), smaller);
}

TEST(WindowStateTest, MissingKeysReadAsDefaultsAndUnknownKeysAreSkipped) {
  kelvo::testing::TempFolder tmp;
  write_text(tmp.path() / ".window-state.json",
             R"({"main": {"width": 1200, "maximized": true, "prev_x": 5, "future": {"a": [1]}}, "empty": {}})");
  const WindowStateStore store = load_window_state(tmp.path());
  ASSERT_EQ(store.size(), 2u);
  // Only width and maximized were given. Height and position fall back to 0 and fullscreen to
  // false, but visible and decorated default to true.
  EXPECT_EQ(store.at("main"), (WindowStateEntry{1200, 0, 0, 0, true, false, true, true}));
  EXPECT_EQ(store.at("empty"), WindowStateEntry{});
  EXPECT_TRUE(set_aside(tmp.path()).empty());
}

TEST(WindowStateTest, AMissingFolderOrFileGivesNoEntries) {
  kelvo::testing::TempFolder tmp;
  EXPECT_TRUE(load_window_state(tmp.path()).empty());
  EXPECT_TRUE(load_window_state(tmp.path() / "never-made").empty());
  // Loading must not create the folder or the file as a side effect.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(WindowStateTest, AnUnusableFileIsMovedAsideAndGivesNoEntries) {
  struct Case {
    std::string content;
    std::string reason;
  };
  std::string many = "{";
  // The loop runs to the limit inclusive, giving one window too many; every entry but the first
  // gets a comma before it.
  for (size_t i = 0; i <= kWindowStateMaxWindows; ++i) many += (i ? "," : "") + ("\"w" + std::to_string(i) + "\":{}");
  many += "}";
  // Apart from the first, these are well-formed JSON that breaks a rule on shape, type, range,
  // unique labels, label length or window count. The last would load but for its size: 12 bytes of
  // content plus kWindowStateMaxBytes spaces.
  const Case cases[] = {
      {"{\"main\": {\"width\": 1200,", "corrupt"},
      {"[{\"label\": \"main\"}]", "corrupt"},
      {"{\"main\": {\"width\": -1}}", "corrupt"},
      {"{\"main\": {\"visible\": \"yes\"}}", "corrupt"},
      {"{\"main\": {}, \"main\": {}}", "corrupt"},
      {"{\"\": {}}", "corrupt"},
      {"{\"" + std::string(kWindowStateMaxLabelBytes + 1, 'w') + "\": {}}", "corrupt"},
      {many, "corrupt"},
      {"{\"main\": {}}" + std::string(kWindowStateMaxBytes, ' '), "oversized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    kelvo::testing::TempFolder tmp;
    write_text(tmp.path() / ".window-state.json", c.content);
    EXPECT_TRUE(load_window_state(tmp.path()).empty());
    EXPECT_FALSE(fs::exists(tmp.path() / ".window-state.json"));
    const auto aside = set_aside(tmp.path());
    ASSERT_EQ(aside.size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the name's prefix and leaves
    // the part after the reason open.
    EXPECT_EQ(aside[0].rfind(".window-state.json." + c.reason + ".", 0), 0u) << aside[0];
    EXPECT_EQ(read_text(tmp.path() / aside[0]), c.content);

    // The next save starts afresh.
    ASSERT_TRUE(save_window_state(tmp.path(), {{"main", {640, 480, 1, 2, false, false, true, true}}}).ok());
    EXPECT_EQ(load_window_state(tmp.path()).size(), 1u);
  }
}

TEST(WindowStateTest, AStoreTheLoaderWouldRefuseIsNotWritten) {
  kelvo::testing::TempFolder tmp;
  WindowStateStore too_many;
  for (size_t i = 0; i <= kWindowStateMaxWindows; ++i) too_many["w" + std::to_string(i)] = {};
  // The last label holds a byte that is not valid UTF-8, so it cannot be written as a JSON string.
  const WindowStateStore refused[] = {
      too_many,
      {{"", {}}},
      {{std::string(kWindowStateMaxLabelBytes + 1, 'w'), {}}},
      {{"bad\xFF", {}}},
  };
  for (const auto& store : refused) {
    auto saved = save_window_state(tmp.path(), store);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "invalid_input");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(WindowStateTest, AFailedWriteIsReportedAndKeepsTheOldFile) {
  kelvo::testing::TempFolder tmp;
  ASSERT_TRUE(save_window_state(tmp.path(), {{"main", {1, 2, 3, 4, false, false, true, true}}}).ok());
  const std::string before = read_text(tmp.path() / ".window-state.json");
  set_atomic_write_fault_for_testing(AtomicWriteFault::write_error);
  auto saved = save_window_state(tmp.path(), {{"main", {9, 9, 9, 9, true, true, false, false}}});
  // Reset before the assertions: a failed ASSERT leaves the test at once, and the fault would then
  // stay on for later saves.
  set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "io_error");
  EXPECT_EQ(read_text(tmp.path() / ".window-state.json"), before);
}

}  // namespace
}  // namespace kelvo::desktop
