// Which links the desktop opener takes for the Figma desktop application.
#include <gtest/gtest.h>

#include <string>

#include "core/desktop_opener.h"
#include "core/recording_desktop_opener.h"

namespace kelvo {
namespace {

TEST(FigmaLink, OnlyAFileLinkWithoutSpacesOrControlsIsTaken) {
  // The scheme must be in lower case and something must follow "file/". Escapes such as %20 pass,
  // because only literal blanks and controls are refused, and the last row is refused for its
  // length alone.
  const std::pair<std::string, bool> cases[] = {
      {"figma://file/K1", true},
      {"figma://file/a%2Fb%20c?version-id=v%261", true},
      {"figma://file/", false},
      {"figma://file/a b", false},
      {"figma://file/a\nb", false},
      {"FIGMA://file/K1", false},
      {"figma://proto/K1", false},
      {"https://www.figma.com/file/K1", false},
      {"figma://file/" + std::string(65536, 'k'), false},
  };
  // The label is cut to 40 characters so that a failure does not print the 64 KiB link.
  for (const auto& [link, taken] : cases) EXPECT_EQ(figma_file_link_allowed(link), taken) << link.substr(0, 40);
  // The general address check never takes the figma scheme.
  EXPECT_FALSE(desktop_address_allowed("figma://file/K1"));
}

TEST(FigmaLink, TheRecordingOpenerRecordsTheLinkAsOneArgument) {
  RecordingDesktopOpener opener;
  EXPECT_TRUE(opener.open_figma_link("figma://file/K1?version-id=v1").ok());
  EXPECT_EQ(opener.open_figma_link("figma://file/a b").error(), "invalid_input");
  // The refused link leaves no entry, so the link is checked before anything is recorded.
  EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{{"open-figma-link", "figma://file/K1?version-id=v1"}}));
}

}  // namespace
}  // namespace kelvo
