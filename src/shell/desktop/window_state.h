// Window sizes, positions and states kept between runs, per window label.
//
// The file `.window-state.json` in the local application data folder
// (known_folders.h: local_app_data_dir()) is one JSON object from window label to
// entry:
//   {"main": {"width": 1600, "height": 1000, "x": 40, "y": 30, "maximized": false,
//             "fullscreen": false, "visible": true, "decorated": true}}
// Each entry is read and written through the record kit; keys missing from an entry
// read as the defaults below, unknown keys are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::desktop {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
// A larger file is moved aside unread.
inline constexpr uint64_t kWindowStateMaxBytes = 1048576;
// The most windows, and the longest label, one file keeps.
inline constexpr size_t kWindowStateMaxWindows = 64;
inline constexpr size_t kWindowStateMaxLabelBytes = 256;

struct WindowStateEntry {
  uint32_t width = 0;  // inner size in pixels; 0 when never recorded
  uint32_t height = 0;
  int32_t x = 0;  // outer position on the screen
  int32_t y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;

  bool operator==(const WindowStateEntry&) const = default;
};

// Entries by window label.
using WindowStateStore = std::map<std::string, WindowStateEntry, std::less<>>;

// The entries stored in `folder`. A missing or unreadable file gives no entries. A file
// that is larger than kWindowStateMaxBytes, is not such an object, or holds more than
// kWindowStateMaxWindows entries, a label over kWindowStateMaxLabelBytes or a label
// twice, is moved aside (".oversized.<pid>.<ms>" / ".corrupt.<pid>.<ms>"), reported on
// standard error, and gives no entries. Never changes a readable file.
WindowStateStore load_window_state(const std::filesystem::path& folder);

// Replaces the file in `folder` (created when missing) with `store`, atomically.
// Errors: "invalid_input" for a store the loader would refuse (too many entries, an
// empty, too long or non-UTF-8 label); else the I/O error codes of the write.
Status save_window_state(const std::filesystem::path& folder, const WindowStateStore& store);

}  // namespace kelvo::desktop
