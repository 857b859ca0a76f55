// Cleaning values read from stored records.
#include "history/documents/load_clamps.h"

#include <gtest/gtest.h>

namespace kelvo::history {
namespace {

TEST(ClampOptString, CutsOnCharacterBoundariesAndBlanksBecomeAbsent) {
  struct Case {
    std::optional<std::string> in;
    size_t limit;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, 4, std::nullopt},
      {"   ", 8, std::nullopt},
      {"", 8, std::nullopt},
      {" a ", 8, " a "},               // a kept value stays untrimmed
      {"ab가", 4, "ab"},               // the character straddling the limit is dropped whole
      {"  가", 3, std::nullopt},       // blank once cut
  };
  for (const auto& c : cases) {
    auto v = c.in;
    clamp_opt_string(v, c.limit);
    EXPECT_EQ(v, c.want) << c.in.value_or("<none>");
  }
}

TEST(ParentIdsRetainKnown, KeepsKnownOtherIdsUntrimmed) {
  std::vector<std::string> ids{" a ", "b", "own", ""};
  parent_ids_retain_known(ids, "own", {"a", "own"});
  EXPECT_EQ(ids, (std::vector<std::string>{" a "}));

  std::vector<std::string> any{"a"};
  parent_ids_retain_known(any, "x", {});
  EXPECT_TRUE(any.empty());
}

}  // namespace
}  // namespace kelvo::history
