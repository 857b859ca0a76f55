#include "analysis/timeline_compare.h"

#include <gtest/gtest.h>

namespace kelvo::analysis {
namespace {

TEST(TimelineCompareFile, ChosenByTheLowerCasedExtension) {
  struct Case {
    const char* name;
    bool timeline;
  } cases[] = {
      {"cut/Edit.prproj", true}, {"Edit.FCPXML", true}, {"Edit.prproj.bak", false},
      {".prproj", false},        {"prproj", false},     {"a\\b.PrProj", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_timeline_compare_file(c.name), c.timeline) << c.name;
}

}  // namespace
}  // namespace kelvo::analysis
