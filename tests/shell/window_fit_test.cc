/*
 * Checks with tables of sizes that a window keeps its wanted size in a large enough work area and
 * is cut down to it, minimum included, in a smaller one.
 */
#include "shell/desktop/window_fit.h"

#include <gtest/gtest.h>

namespace kelvo::desktop {
namespace {

struct FitCase {
  const char* screen;
  int area_width, area_height;
  WindowSizing expected;
};

// The main window's 1600×1000 with a 1440×1000 minimum on common screens.
TEST(WindowFitTest, TheMainWindowKeepsItsSizeWhereItFitsAndShrinksToTheWorkAreaElsewhere) {
  const WindowSizing wanted{1600, 1000, 1440, 1000};
  // The area loses 16 in width and 48 in height: 1920x1040 leaves 1904x992, so only the height
  // shrinks. No result goes below 1, and a size of 0 or less means unknown and changes nothing.
  const FitCase cases[] = {
      {"2560x1440", 2560, 1400, wanted},
      {"exactly enough", 1616, 1048, wanted},
      {"one pixel short in height", 1616, 1047, {1600, 999, 1440, 999}},
      {"1920x1080 with a panel", 1920, 1040, {1600, 992, 1440, 992}},
      {"1366x768", 1366, 740, {1350, 692, 1350, 692}},
      {"1280x800", 1280, 800, {1264, 752, 1264, 752}},
      {"1280x800 less a 40 px panel", 1280, 760, {1264, 712, 1264, 712}},
      {"1024x700", 1024, 700, {1008, 652, 1008, 652}},
      {"a sliver", 10, 30, {1, 1, 1, 1}},
      {"unknown work area", 0, 0, wanted},
      {"unknown height", 1280, -1, wanted},
  };
  for (const FitCase& c : cases) {
    const WindowSizing got = fit_to_work_area(wanted, c.area_width, c.area_height);
    EXPECT_EQ(got, c.expected) << c.screen << ": " << got.width << "x" << got.height << " min " << got.min_width
                               << "x" << got.min_height;
  }
}

TEST(WindowFitTest, AMinimumBelowTheRoomStaysAndNoMinimumStaysNone) {
  // 1024x700 leaves 1008x652, which holds both sizes.
  EXPECT_EQ(fit_to_work_area({800, 600, 400, 300}, 1024, 700), (WindowSizing{800, 600, 400, 300}));
  EXPECT_EQ(fit_to_work_area({1600, 1000, 0, 0}, 1280, 800), (WindowSizing{1264, 752, 0, 0}));
}

}  // namespace
}  // namespace kelvo::desktop
