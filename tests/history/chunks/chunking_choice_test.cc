// The automatic choice between fixed and FastCDC pieces, and the mode texts.
#include "history/chunks/chunking_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_writer.h"
#include "history/chunks/fixed_chunker.h"
#include "support/chunk_content.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace {

constexpr const char* kChoiceDir = "History/local/d/f/chunks";

class AutoChoiceTest : public ::testing::Test {
 protected:
  DeltaWriteTarget target(const std::string& version) const {
    return {tmp_.path(), kChoiceDir, tmp_.path() / "local/d/f" / (version + ".manifest.json"), "file-1", 1700000000, ""};
  }
  AutoChunkingChoice choose(std::string_view content, int64_t elapsed_ms = 0) {
    MemoryContentSource source(content);
    testing::ChunkTestClock clock(elapsed_ms);
    auto r = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, source, clock);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->choice : AutoChunkingChoice{};
  }
  testing::TempFolder tmp_;
};

TEST_F(AutoChoiceTest, EmptyContentAddsNothing) {
  const AutoChunkingChoice c = choose("");
  EXPECT_EQ(c.chosen, ChunkingMode::fixed_4m);
  EXPECT_EQ(c.reason, "zero_new_fixed");
  EXPECT_EQ(c.content_bytes, 0u);
  EXPECT_FALSE(c.fastcdc_new_bytes.has_value());
}

TEST_F(AutoChoiceTest, EveryFixedPieceStoredWinsOverBudget) {
  const std::string content = testing::chunk_test_seeded_bytes(1, kFixedPieceBytes + 7);
  ASSERT_TRUE(write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m).ok());
  const AutoChunkingChoice c = choose(content, 5000);
  EXPECT_EQ(c.reason, "zero_new_fixed");
  EXPECT_EQ(c.fixed_new_bytes, 0u);
}

TEST_F(AutoChoiceTest, BudgetOfTheFixedPass) {
  const std::string content = testing::chunk_test_seeded_bytes(2, 1 << 20);
  const AutoChunkingChoice slow = choose(content, 200);
  EXPECT_EQ(slow.reason, "budget");
  EXPECT_EQ(slow.evaluation_ms, 200u);
  EXPECT_EQ(slow.fixed_new_bytes, content.size());
  EXPECT_FALSE(slow.fastcdc_new_bytes.has_value());
  const AutoChunkingChoice quick = choose(content, 199);
  EXPECT_FALSE(quick.reason.has_value());
  EXPECT_EQ(quick.fastcdc_new_bytes, content.size());
  EXPECT_EQ(quick.chosen, ChunkingMode::fixed_4m);  // equal new bytes keep fixed pieces
}

TEST_F(AutoChoiceTest, SizeCapAtHalfAGibibyte) {
  testing::ChunkTestClock clock(0);
  testing::ZeroSource at_cap(kAutoChunkingSizeCapBytes);
  auto evaluated = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, at_cap, clock);
  ASSERT_TRUE(evaluated.ok());
  EXPECT_FALSE(evaluated->choice.reason.has_value());
  EXPECT_TRUE(evaluated->choice.fastcdc_new_bytes.has_value());

  testing::ChunkTestClock clock2(0);
  testing::ZeroSource over(kAutoChunkingSizeCapBytes + 1);
  auto capped = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, over, clock2);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->choice.reason, "size_cap");
  EXPECT_EQ(capped->choice.content_bytes, kAutoChunkingSizeCapBytes + 1);
}

TEST_F(AutoChoiceTest, FastCdcWhenItStoresFewerBytesAndThePlanIsReused) {
  const std::string before = testing::chunk_test_seeded_bytes(3, 24 << 20);
  ASSERT_TRUE(write_local_delta_version(target("v1"), before, ChunkingMode::fastcdc_v1).ok());
  const std::string after = "inserted at the front " + before;
  MemoryContentSource source(after);
  testing::ChunkTestClock clock(0);
  auto r = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, source, clock);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->choice.chosen, ChunkingMode::fastcdc_v1);
  EXPECT_EQ(r->choice.fixed_new_bytes, after.size());
  ASSERT_TRUE(r->choice.fastcdc_new_bytes.has_value());
  EXPECT_LT(*r->choice.fastcdc_new_bytes, after.size() / 2);
  EXPECT_EQ(r->plan.mode, ChunkingMode::fastcdc_v1);

  auto written = write_delta_plan(target("v2"), r->plan, source);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written->bytes_written, *r->choice.fastcdc_new_bytes);
  EXPECT_EQ(written->manifest.chunking_mode, ChunkingMode::fastcdc_v1);
}

TEST(ChunkingModeSelect, ModeTexts) {
  testing::TempFolder tmp;
  const std::string content = "abc";
  const struct {
    const char* text;
    ChunkingMode mode;
    bool evaluated;
  } cases[] = {
      {"  Auto ", ChunkingMode::fixed_4m, true},   {" FastCDC ", ChunkingMode::fastcdc_v1, false},
      {"CDC", ChunkingMode::fastcdc_v1, false},    {"fastcdc_v1\t", ChunkingMode::fastcdc_v1, false},
      {"fastcdc-v1", ChunkingMode::fixed_4m, false}, {"fixed", ChunkingMode::fixed_4m, false},
      {"fixed_4m", ChunkingMode::fixed_4m, false},   {"", ChunkingMode::fixed_4m, false},
  };
  for (const auto& c : cases) {
    MemoryContentSource source(content);
    testing::ChunkTestClock clock(0);
    const ChunkingSelection s = chunking_mode_select(c.text, tmp.path(), kChoiceDir, source, clock);
    EXPECT_EQ(s.mode, c.mode) << c.text;
    EXPECT_EQ(s.choice.has_value(), c.evaluated) << c.text;
    EXPECT_EQ(s.plan.has_value(), c.evaluated) << c.text;
    EXPECT_EQ(is_cdc_mode_name(c.text), c.mode == ChunkingMode::fastcdc_v1) << c.text;
  }
  // A failed evaluation (a chunk folder that may not be used) writes fixed pieces.
  MemoryContentSource source(content);
  testing::ChunkTestClock clock(0);
  const ChunkingSelection s = chunking_mode_select("auto", tmp.path(), "History/../x", source, clock);
  EXPECT_EQ(s.mode, ChunkingMode::fixed_4m);
  EXPECT_FALSE(s.choice.has_value());
}

}  // namespace
}  // namespace kelvo::history
