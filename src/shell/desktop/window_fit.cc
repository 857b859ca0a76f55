/*
 * Cuts width and height independently, and the minimum last, since its bound is the size already
 * cut.
 */
#include "shell/desktop/window_fit.h"

#include <algorithm>

namespace kelvo::desktop {

WindowSizing fit_to_work_area(WindowSizing wanted, int area_width, int area_height) {
  if (area_width <= 0 || area_height <= 0) return wanted;
  // On a 1024×768 area the room is 1008×720, so a wanted 1280×700 becomes 1008×700.
  const int room_width = std::max(area_width - kFrameAllowanceWidth, 1);
  const int room_height = std::max(area_height - kFrameAllowanceHeight, 1);
  WindowSizing fitted = wanted;
  fitted.width = std::min(wanted.width, room_width);
  fitted.height = std::min(wanted.height, room_height);
  fitted.min_width = std::min(wanted.min_width, fitted.width);
  fitted.min_height = std::min(wanted.min_height, fitted.height);
  return fitted;
}

}  // namespace kelvo::desktop
