// The automatic choice between fixed and FastCDC pieces, and the mode texts.
#include "history/chunks/chunking_choice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_writer.h"
#include "history/chunks/fastcdc_chunker.h"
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
  // A chunk of other content, so the folder is not empty.
  void store_other_content() {
    ASSERT_TRUE(write_local_delta_version(target("other"), "other content", ChunkingMode::fixed_4m).ok());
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

TEST_F(AutoChoiceTest, NothingStoredKeepsFixedPiecesWithoutTheSecondPass) {
  const std::string content = testing::chunk_test_seeded_bytes(2, 1 << 20);
  const AutoChunkingChoice c = choose(content);
  EXPECT_EQ(c.chosen, ChunkingMode::fixed_4m);
  EXPECT_EQ(c.reason, "nothing_stored");
  EXPECT_EQ(c.fixed_new_bytes, content.size());
  EXPECT_FALSE(c.fastcdc_new_bytes.has_value());
}

TEST_F(AutoChoiceTest, BudgetOfTheFixedPass) {
  store_other_content();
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

TEST(AutoChoiceBudget, TwoHundredMillisecondsOrTheContentAtHalfAGibibyteASecond) {
  const struct {
    uint64_t bytes;
    uint64_t budget_ms;
  } cases[] = {
      {0, 200},
      {100 << 20, 200},
      {kAutoChunkingBudgetBytesPerSecond / 5, 200},
      {kAutoChunkingBudgetBytesPerSecond / 4 - 1, 249},
      {kAutoChunkingBudgetBytesPerSecond / 4, 250},
      {kAutoChunkingBudgetBytesPerSecond, 1000},
      {uint64_t{1} << 30, 2000},
      {uint64_t{3} << 30, 6000},
      {~uint64_t{0}, (~uint64_t{0} / kAutoChunkingBudgetBytesPerSecond) * 1000 + 999},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_chunking_budget_ms(c.bytes), c.budget_ms) << c.bytes;
}

TEST_F(AutoChoiceTest, ContentOverHalfAGibibyteIsEvaluatedWithinItsLongerBudget) {
  // 768 MiB: a budget of 1.5 s, and no size above which FastCDC is never tried.
  store_other_content();
  const uint64_t size = kAutoChunkingBudgetBytesPerSecond + kAutoChunkingBudgetBytesPerSecond / 2;
  for (const int64_t elapsed : {1499, 1500}) {
    testing::ChunkTestClock clock(elapsed);
    testing::ZeroSource zeros(size);
    auto r = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, zeros, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->choice.content_bytes, size);
    if (elapsed == 1499) {
      // Evaluated; no FastCDC piece of zeros is stored, so the pass gives up once it
      // has covered 64 MiB.
      EXPECT_FALSE(r->choice.reason.has_value());
      EXPECT_EQ(r->choice.fastcdc_stopped, "none_stored");
      ASSERT_TRUE(r->choice.fastcdc_new_bytes.has_value());
      EXPECT_GE(*r->choice.fastcdc_new_bytes, kAutoChunkingFastCdcLookBytes);
      EXPECT_LT(*r->choice.fastcdc_new_bytes, size);
      EXPECT_EQ(r->choice.chosen, ChunkingMode::fixed_4m);
    } else {
      EXPECT_EQ(r->choice.reason, "budget");
      EXPECT_FALSE(r->choice.fastcdc_new_bytes.has_value());
    }
  }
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

// `content` changed at each offset of `at`: 4096 bytes turned over, inserted or
// removed there.
enum class Change { in_place, inserted, removed };

std::string changed_content(std::string content, const std::vector<uint64_t>& at, Change change) {
  for (auto it = at.rbegin(); it != at.rend(); ++it) {
    if (change == Change::in_place) {
      for (uint64_t i = 0; i < 4096; ++i) content[*it + i] = static_cast<char>(~content[*it + i]);
    } else if (change == Change::inserted) {
      content.insert(*it, testing::chunk_test_seeded_bytes(*it, 4096));
    } else {
      content.erase(*it, 4096);
    }
  }
  return content;
}

struct ScatteredCase {
  const char* name;
  ChunkingMode history;
  Change change;
  ChunkingMode chosen;
  std::optional<std::string> stopped;  // why the FastCDC pass gave up, when it did
};

// A re-save with a few changes far apart, stored in automatic mode from a file on
// disk over a history of the given cut. FastCDC is taken over a FastCDC history and
// then stores only the pieces the changes touch (each change at most the piece it
// lies in and the next); over a fixed history its pass gives up early and the fixed
// pieces are kept.
TEST_F(AutoChoiceTest, AScatteredChangeStoresOnlyAFewPieces) {
  const std::string before = testing::chunk_test_seeded_bytes(21, 40 << 20);
  const std::vector<uint64_t> at = {3 << 20, 17 << 20, 33 << 20};
  const ScatteredCase cases[] = {
      {"in place over FastCDC", ChunkingMode::fastcdc_v1, Change::in_place, ChunkingMode::fastcdc_v1, {}},
      {"inserted over FastCDC", ChunkingMode::fastcdc_v1, Change::inserted, ChunkingMode::fastcdc_v1, {}},
      {"removed over FastCDC", ChunkingMode::fastcdc_v1, Change::removed, ChunkingMode::fastcdc_v1, {}},
      {"in place over fixed", ChunkingMode::fixed_4m, Change::in_place, ChunkingMode::fixed_4m, "not_fewer"},
  };
  for (const ScatteredCase& c : cases) {
    std::filesystem::remove_all(tmp_.path() / "local");
    ASSERT_TRUE(write_local_delta_version(target("v1"), before, c.history).ok()) << c.name;
    const std::string after = changed_content(before, at, c.change);
    ASSERT_TRUE(write_file_atomic_at(tmp_.path() / "after.bin", after).ok());
    auto file = FileContentSource::open(tmp_.path() / "after.bin");
    ASSERT_TRUE(file.ok());
    testing::ChunkTestClock clock(0);
    auto r = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, *file, clock);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->choice.chosen, c.chosen) << c.name;
    EXPECT_EQ(r->choice.fastcdc_stopped, c.stopped) << c.name;
    ASSERT_TRUE(r->choice.fastcdc_new_bytes.has_value()) << c.name;
    if (c.stopped == "not_fewer") {
      EXPECT_GE(*r->choice.fastcdc_new_bytes, r->choice.fixed_new_bytes) << c.name;
    }

    auto written = write_delta_plan(target("v2"), r->plan, *file);
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error().message;
    EXPECT_EQ(written->manifest.chunking_mode, c.chosen) << c.name;
    EXPECT_GE(written->chunks_written, 1u) << c.name;
    EXPECT_LE(written->chunks_written, 2 * at.size()) << c.name;
    EXPECT_EQ(written->manifest.size, after.size()) << c.name;
  }
}

// A re-save changed in every fixed piece but the first, over a fixed history: no
// FastCDC piece is stored, and its pass gives up 64 MiB past the stored fixed piece,
// long before its new bytes could reach the fixed cut's.
TEST_F(AutoChoiceTest, AFastCdcPassFindingNoneOfItsPiecesGivesUp) {
  std::string content = testing::chunk_test_seeded_bytes(22, 100 << 20);
  ASSERT_TRUE(write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m).ok());
  for (uint64_t at = kFixedPieceBytes + 7; at < content.size(); at += kFixedPieceBytes) content[at] ^= 0x01;
  ASSERT_TRUE(write_file_atomic_at(tmp_.path() / "after.bin", content).ok());
  auto file = FileContentSource::open(tmp_.path() / "after.bin");
  ASSERT_TRUE(file.ok());
  testing::ChunkTestClock clock(0);
  auto r = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, *file, clock);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->choice.chosen, ChunkingMode::fixed_4m);
  EXPECT_FALSE(r->choice.reason.has_value());
  EXPECT_EQ(r->choice.fastcdc_stopped, "none_stored");
  EXPECT_EQ(r->choice.fixed_new_bytes, content.size() - kFixedPieceBytes);
  ASSERT_TRUE(r->choice.fastcdc_new_bytes.has_value());
  EXPECT_GE(*r->choice.fastcdc_new_bytes, kFixedPieceBytes + kAutoChunkingFastCdcLookBytes);
  EXPECT_LT(*r->choice.fastcdc_new_bytes, r->choice.fixed_new_bytes);
  EXPECT_EQ(r->plan.mode, ChunkingMode::fixed_4m);
  EXPECT_EQ(r->plan.content_bytes, content.size());
}

// Above the 512 MiB under which FastCDC used to be tried at all: a FastCDC history
// of a 517 MiB file re-saved with two changes keeps FastCDC and stores the few
// pieces they touch, where fixed pieces would store the whole file again.
TEST_F(AutoChoiceTest, AFastCdcHistoryOfAFileOverHalfAGibibyteKeepsFastCdc) {
  const std::filesystem::path file_path = tmp_.path() / "large.bin";
  const uint64_t size = (uint64_t{517} << 20) + 123;
  ASSERT_TRUE(testing::write_chunk_test_file(file_path, 31, size).ok());
  {
    auto first = FileContentSource::open(file_path);
    ASSERT_TRUE(first.ok());
    auto stored = write_local_delta_version(target("v1"), *first, ChunkingMode::fastcdc_v1);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
  }
  // Two 4 KiB patches written in place, 300 MiB apart.
  for (const uint64_t at : {uint64_t{100} << 20, uint64_t{400} << 20}) {
    const std::string patch = testing::chunk_test_seeded_bytes(at, 4096);
    const int fd = ::open(file_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), static_cast<off_t>(at)), 4096);
    ::close(fd);
  }
  auto file = FileContentSource::open(file_path);
  ASSERT_TRUE(file.ok());
  testing::ChunkTestClock clock(0);
  auto r = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, *file, clock);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->choice.content_bytes, size);
  EXPECT_EQ(r->choice.chosen, ChunkingMode::fastcdc_v1);
  EXPECT_FALSE(r->choice.reason.has_value());
  EXPECT_FALSE(r->choice.fastcdc_stopped.has_value());
  EXPECT_EQ(r->choice.fixed_new_bytes, size);
  ASSERT_TRUE(r->choice.fastcdc_new_bytes.has_value());
  EXPECT_LE(*r->choice.fastcdc_new_bytes, 4 * kFastCdcMaxBytes);
  auto written = write_delta_plan(target("v2"), r->plan, *file);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written->bytes_written, *r->choice.fastcdc_new_bytes);
  EXPECT_GE(written->chunks_written, 2u);
  EXPECT_LE(written->chunks_written, 4u);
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
