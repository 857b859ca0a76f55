#include "shell/desktop/window_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvo::desktop {
namespace {

// The GDK_GL entries of an environment, in order.
std::vector<std::string> gl_entries(const std::vector<std::string>& environment) {
  std::vector<std::string> found;
  std::copy_if(environment.begin(), environment.end(), std::back_inserter(found),
               [](const std::string& entry) { return entry.starts_with("GDK_GL="); });
  return found;
}

// A window process whose pages are drawn without GL opens its display without GL,
// whatever GDK_GL it was given; with the pages drawn with GL it keeps what was given.
TEST(WindowProcessEnvironment, DisablesGlForTheDisplayOnlyWherePagesAreDrawnWithoutIt) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> gl;
  };
  const Case cases[] = {
      {{"HOME=/h"}, {"GDK_GL=disable"}},
      {{"HOME=/h", "GDK_GL=gles"}, {"GDK_GL=disable"}},
      {{"GDK_GL="}, {"GDK_GL=disable"}},
      {{"KELVO_WEBVIEW_ACCELERATION=never", "GDK_GL=gles"}, {"GDK_GL=disable"}},
      {{"KELVO_WEBVIEW_ACCELERATION=sometimes"}, {"GDK_GL=disable"}},
      {{"KELVO_WEBVIEW_ACCELERATION=always"}, {}},
      {{"KELVO_WEBVIEW_ACCELERATION=always", "GDK_GL=gles"}, {"GDK_GL=gles"}},
      {{"KELVO_WEBVIEW_ACCELERATION=on-demand", "GDK_GL=gles"}, {"GDK_GL=gles"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    const std::vector<std::string> env = window_process_environment(c.given);
    EXPECT_EQ(gl_entries(env), c.gl);
    // Everything else as given, in its order.
    std::vector<std::string> rest = c.given;
    std::erase_if(rest, [](const std::string& entry) { return entry.starts_with("GDK_GL="); });
    std::vector<std::string> env_rest = env;
    std::erase_if(env_rest, [](const std::string& entry) { return entry.starts_with("GDK_GL="); });
    EXPECT_EQ(env_rest, rest);
  }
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
