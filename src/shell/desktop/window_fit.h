// Fitting a window's inner size and minimum size to the screen it opens on.
//
// A window asks for a size and a minimum (WindowConfig). Where the work area of its
// monitor (the screen less panels and docks) holds them, with room for the window
// manager's frame, they stay as asked; otherwise both are cut down to what fits, so
// the whole window, its frame included, stays on the screen.
#pragma once

namespace kelvo::desktop {

// Room kept around the inner size for the window manager's frame (borders and title
// bar), which is not known before the window is shown.
inline constexpr int kFrameAllowanceWidth = 16;
inline constexpr int kFrameAllowanceHeight = 48;

struct WindowSizing {
  int width = 0, height = 0;          // inner size
  int min_width = 0, min_height = 0;  // 0: no minimum

  bool operator==(const WindowSizing&) const = default;
};

// `wanted` fitted to a work area of `area_width` × `area_height` pixels: the size is
// at most the work area less the frame allowance (never below 1), and the minimum at
// most that size. A work area that is not known (0 or less in either direction)
// leaves `wanted` as it is.
WindowSizing fit_to_work_area(WindowSizing wanted, int area_width, int area_height);

}  // namespace kelvo::desktop
