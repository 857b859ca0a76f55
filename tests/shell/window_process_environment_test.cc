#include "shell/desktop/window_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvo::desktop {
namespace {

// The entries of an environment that say how its pages are drawn (GDK_GL, WebKit's
// DMA-BUF renderer switch), in order.
bool is_drawing_entry(const std::string& entry) {
  return entry.starts_with("GDK_GL=") || entry.starts_with("WEBKIT_DISABLE_DMABUF_RENDERER=");
}

std::vector<std::string> drawing_entries(const std::vector<std::string>& environment) {
  std::vector<std::string> found;
  std::copy_if(environment.begin(), environment.end(), std::back_inserter(found), is_drawing_entry);
  return found;
}

// A window process whose pages are drawn without GL opens its display without GL and
// its web context without the DMA-BUF renderer, whatever it was given for either; with
// the pages drawn with GL it keeps what was given.
TEST(WindowProcessEnvironment, DisablesGlForTheDisplayOnlyWherePagesAreDrawnWithoutIt) {
  const std::vector<std::string> without_gl = {"GDK_GL=disable", "WEBKIT_DISABLE_DMABUF_RENDERER=1"};
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> drawing;
  };
  const Case cases[] = {
      {{"HOME=/h"}, without_gl},
      {{"HOME=/h", "GDK_GL=gles"}, without_gl},
      {{"GDK_GL="}, without_gl},
      {{"WEBKIT_DISABLE_DMABUF_RENDERER=0", "HOME=/h"}, without_gl},
      {{"KELVO_WEBVIEW_ACCELERATION=never", "GDK_GL=gles"}, without_gl},
      {{"KELVO_WEBVIEW_ACCELERATION=sometimes"}, without_gl},
      {{"KELVO_WEBVIEW_ACCELERATION=always"}, {}},
      {{"KELVO_WEBVIEW_ACCELERATION=always", "GDK_GL=gles"}, {"GDK_GL=gles"}},
      {{"KELVO_WEBVIEW_ACCELERATION=on-demand", "GDK_GL=gles", "WEBKIT_DISABLE_DMABUF_RENDERER=0"},
       {"GDK_GL=gles", "WEBKIT_DISABLE_DMABUF_RENDERER=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    const std::vector<std::string> env = window_process_environment(c.given);
    EXPECT_EQ(drawing_entries(env), c.drawing);
    // Everything else as given, in its order (beside the variables that carry the
    // given switches to the programs the window process opens).
    std::vector<std::string> rest = c.given;
    std::erase_if(rest, is_drawing_entry);
    std::vector<std::string> env_rest = env;
    std::erase_if(env_rest, is_drawing_entry);
    std::erase_if(env_rest, [](const std::string& entry) { return entry.starts_with("KELVO_GIVEN_"); });
    EXPECT_EQ(env_rest, rest);
  }
}

// A program the window process opens (a link's browser or mail client) gets the drawing
// switches the user gave, set, empty or absent, not those the window process draws with,
// and none of the variables that carried them.
TEST(WindowProcessEnvironment, ProgramsOpenedFromTheWindowProcessGetTheSwitchesAsGiven) {
  const std::vector<std::vector<std::string>> givens = {
      {},
      {"GDK_GL=gles"},
      {"GDK_GL="},
      {"WEBKIT_DISABLE_DMABUF_RENDERER=0"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER="},
      {"GDK_GL=", "WEBKIT_DISABLE_DMABUF_RENDERER=1"},
      {"GDK_GL=disable", "WEBKIT_DISABLE_DMABUF_RENDERER=0"},
      {"KELVO_WEBVIEW_ACCELERATION=always", "GDK_GL=gles"},
  };
  for (const std::vector<std::string>& drawing : givens) {
    SCOPED_TRACE(::testing::PrintToString(drawing));
    std::vector<std::string> given = {"HOME=/h"};
    given.insert(given.end(), drawing.begin(), drawing.end());
    given.push_back("PATH=/bin");
    const std::vector<std::string> opened = environment_for_started_programs(window_process_environment(given));
    EXPECT_EQ(drawing_entries(opened), drawing_entries(given));
    std::vector<std::string> rest = opened;
    std::erase_if(rest, is_drawing_entry);
    std::vector<std::string> given_rest = given;
    std::erase_if(given_rest, is_drawing_entry);
    EXPECT_EQ(rest, given_rest);
    // Started again from there (a window process of a restarted core), the same.
    EXPECT_EQ(drawing_entries(environment_for_started_programs(window_process_environment(opened))),
              drawing_entries(given));
  }
  // Outside a window process an environment goes on as it is.
  const std::vector<std::string> core = {"HOME=/h", "WEBKIT_DISABLE_DMABUF_RENDERER=0"};
  EXPECT_EQ(environment_for_started_programs(core), core);
}

TEST(WindowProcessEnvironment, TheAccelerationSwitchNamesThreeWays) {
  EXPECT_EQ(webview_acceleration(nullptr), WebviewAcceleration::never);
  EXPECT_EQ(webview_acceleration(""), WebviewAcceleration::never);
  EXPECT_EQ(webview_acceleration("never"), WebviewAcceleration::never);
  EXPECT_EQ(webview_acceleration("Always"), WebviewAcceleration::never);
  EXPECT_EQ(webview_acceleration("always"), WebviewAcceleration::always);
  EXPECT_EQ(webview_acceleration("on-demand"), WebviewAcceleration::on_demand);
}

}  // namespace
}  // namespace kelvo::desktop
