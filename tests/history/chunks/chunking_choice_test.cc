// The automatic choice between fixed pieces and the two FastCDC generations, and the
// mode texts.
#include "history/chunks/chunking_choice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_materialise.h"
#include "history/chunks/delta_writer.h"
#include "base/sha256.h"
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
  EXPECT_EQ(c.fixed_new_bytes, 0u);
  EXPECT_FALSE(c.fastcdc_new_bytes.has_value());
}

TEST_F(AutoChoiceTest, EveryFixedPieceStoredWinsOverBudget) {
  const std::string content = testing::chunk_test_seeded_bytes(1, kFixedPieceBytes + 7);
  ASSERT_TRUE(write_local_delta_version(target("v1"), content, ChunkingMode::fixed_4m).ok());
  const AutoChunkingChoice c = choose(content, 5000);
  EXPECT_EQ(c.reason, "zero_new_fixed");
  EXPECT_EQ(c.fixed_new_bytes, 0u);
}

TEST_F(AutoChoiceTest, NothingStoredCutsANewFileByTheSecondGenerationInOnePass) {
  const std::string content = testing::chunk_test_seeded_bytes(2, 5 << 20);
  MemoryContentSource source(content);
  testing::ChunkTestClock clock(0);
  auto r = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, source, clock);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->choice.chosen, ChunkingMode::fastcdc_v2);
  EXPECT_EQ(r->choice.reason, "nothing_stored");
  EXPECT_EQ(r->choice.cdc_v2_new_bytes, content.size());
  EXPECT_FALSE(r->choice.fixed_new_bytes.has_value());
  EXPECT_FALSE(r->choice.fastcdc_new_bytes.has_value());
  EXPECT_EQ(r->plan.mode, ChunkingMode::fastcdc_v2);
  std::vector<Piece> planned;
  for (const PlannedPiece& p : r->plan.pieces) planned.push_back({p.offset, p.length});
  EXPECT_EQ(planned, fastcdc_split(content, ChunkingMode::fastcdc_v2));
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
  // Why the pass measured against the chosen cut gave up, when it did: the first
  // generation's against fixed pieces, the fixed pass against the second generation.
  std::optional<std::string> stopped;
};

// A re-save with a few changes far apart, stored in automatic mode from a file on
// disk over a history of the given cut. Each FastCDC generation is taken over a
// history of its own and then stores only the pieces the changes touch (each change
// at most the piece it lies in and the next); over a fixed history its passes give up
// early and the fixed pieces are kept; over the second generation the fixed pass
// gives up as soon as its new bytes reach the second generation's.
TEST_F(AutoChoiceTest, AScatteredChangeStoresOnlyAFewPieces) {
  const std::string before = testing::chunk_test_seeded_bytes(21, 40 << 20);
  const std::vector<uint64_t> at = {3 << 20, 17 << 20, 33 << 20};
  const ScatteredCase cases[] = {
      {"in place over FastCDC", ChunkingMode::fastcdc_v1, Change::in_place, ChunkingMode::fastcdc_v1, {}},
      {"inserted over FastCDC", ChunkingMode::fastcdc_v1, Change::inserted, ChunkingMode::fastcdc_v1, {}},
      {"removed over FastCDC", ChunkingMode::fastcdc_v1, Change::removed, ChunkingMode::fastcdc_v1, {}},
      {"in place over fixed", ChunkingMode::fixed_4m, Change::in_place, ChunkingMode::fixed_4m, "not_fewer"},
      {"in place over FastCDC v2", ChunkingMode::fastcdc_v2, Change::in_place, ChunkingMode::fastcdc_v2, "not_fewer"},
      {"inserted over FastCDC v2", ChunkingMode::fastcdc_v2, Change::inserted, ChunkingMode::fastcdc_v2, "not_fewer"},
      {"removed over FastCDC v2", ChunkingMode::fastcdc_v2, Change::removed, ChunkingMode::fastcdc_v2, "not_fewer"},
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
    if (c.history == ChunkingMode::fastcdc_v2) {
      EXPECT_FALSE(r->choice.cdc_v2_stopped.has_value()) << c.name;
      EXPECT_EQ(r->choice.fixed_stopped, c.stopped) << c.name;
      EXPECT_FALSE(r->choice.fastcdc_new_bytes.has_value()) << c.name;
    } else {
      EXPECT_EQ(r->choice.cdc_v2_stopped, "none_stored") << c.name;
      EXPECT_EQ(r->choice.fastcdc_stopped, c.stopped) << c.name;
      ASSERT_TRUE(r->choice.fastcdc_new_bytes.has_value()) << c.name;
      if (c.stopped == "not_fewer") {
        EXPECT_GE(*r->choice.fastcdc_new_bytes, r->choice.fixed_new_bytes) << c.name;
      }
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
  // So did the second generation's, within its shorter look.
  EXPECT_EQ(r->choice.cdc_v2_stopped, "none_stored");
  ASSERT_TRUE(r->choice.cdc_v2_new_bytes.has_value());
  EXPECT_GE(*r->choice.cdc_v2_new_bytes, kAutoChunkingCdcV2LookBytes);
  EXPECT_LT(*r->choice.cdc_v2_new_bytes, kAutoChunkingFastCdcLookBytes);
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

// 1 % of a 48 MiB file changed in six runs of 82 KiB far apart, as a scattered save
// does. In automatic mode the new file is cut by the second generation and the
// re-save stores well under half of what fixed pieces of the same two versions store
// (one whole 4 MiB piece a run), and it reads back byte for byte.
TEST_F(AutoChoiceTest, ScatteredChangesOfANewFileStoreFarFewerBytesThanFixedPieces) {
  const uint64_t size = 48 << 20;
  const std::string before = testing::chunk_test_seeded_bytes(23, size);
  std::string after = before;
  const uint64_t run = size / 100 / 6;
  for (uint64_t k = 0; k < 6; ++k) {
    const uint64_t at = k * (8 << 20) + (3 << 20) + k * 12345;
    for (uint64_t i = 0; i < run; ++i) after[at + i] ^= 0x5a;
  }
  const auto store_auto = [&](const std::string& version, const std::string& content, ChunkingMode expected,
                              const char* expected_reason) -> uint64_t {
    const std::filesystem::path file = tmp_.path() / (version + ".bin");
    EXPECT_TRUE(write_file_atomic_at(file, content).ok());
    auto source = FileContentSource::open(file);
    EXPECT_TRUE(source.ok());
    if (!source.ok()) return 0;
    testing::ChunkTestClock clock(0);
    auto r = choose_chunking_mode_auto(tmp_.path(), kChoiceDir, *source, clock, ChunkPipeline{3});
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return 0;
    EXPECT_EQ(r->choice.chosen, expected) << version;
    EXPECT_EQ(r->choice.reason, expected_reason == nullptr ? std::nullopt : std::optional<std::string>(expected_reason))
        << version;
    auto written = write_delta_plan(target(version), r->plan, *source, ChunkPipeline{3});
    EXPECT_TRUE(written.ok());
    if (!written.ok()) return 0;
    EXPECT_EQ(written->manifest.chunking_mode, expected) << version;
    EXPECT_LE(written->manifest.chunks.size(), size / kFastCdcV2MinBytes);
    return written->bytes_written;
  };
  EXPECT_EQ(store_auto("v1", before, ChunkingMode::fastcdc_v2, "nothing_stored"), size);
  const uint64_t auto_bytes = store_auto("v2", after, ChunkingMode::fastcdc_v2, nullptr);

  const std::string fixed_dir = "History/local/d/g/chunks";
  uint64_t fixed_bytes = 0;
  const std::pair<const char*, const std::string*> fixed_versions[] = {{"g1", &before}, {"g2", &after}};
  for (const auto& [version, content] : fixed_versions) {
    const DeltaWriteTarget t{tmp_.path(), fixed_dir, tmp_.path() / "local/d/g" / (std::string(version) + ".manifest.json"),
                             "file-g", 1700000000, ""};
    auto written = write_local_delta_version(t, *content, ChunkingMode::fixed_4m);
    ASSERT_TRUE(written.ok());
    fixed_bytes = written->bytes_written;
  }
  EXPECT_EQ(fixed_bytes, 6 * kFixedPieceBytes);
  EXPECT_GT(auto_bytes, 0u);
  EXPECT_LT(2 * auto_bytes, fixed_bytes) << auto_bytes << " against " << fixed_bytes;

  auto manifest = load_local_delta_manifest(target("v2").manifest_path);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  auto back = materialize_manifest_in_memory(tmp_.path(), kChoiceDir, *manifest);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(sha256_hex(*back), sha256_hex(after));
}

// Over a history cut by the second generation: content it already holds whole adds
// nothing and needs no other pass; a pass that took its budget keeps that cut
// without the fixed pass.
TEST_F(AutoChoiceTest, OverASecondGenerationHistoryTheFixedPassIsOnlyAShortLook) {
  const std::string content = testing::chunk_test_seeded_bytes(24, 12 << 20);
  ASSERT_TRUE(write_local_delta_version(target("v1"), content, ChunkingMode::fastcdc_v2).ok());
  std::string changed = content;
  changed[5 << 20] ^= 0x01;
  const struct {
    const char* name;
    const std::string* content;
    int64_t elapsed_ms;
    const char* reason;
  } cases[] = {
      {"unchanged", &content, 0, "zero_new_cdc_v2"},
      {"changed, slow", &changed, 200, "budget"},
  };
  for (const auto& c : cases) {
    const AutoChunkingChoice choice = choose(*c.content, c.elapsed_ms);
    EXPECT_EQ(choice.chosen, ChunkingMode::fastcdc_v2) << c.name;
    EXPECT_EQ(choice.reason, c.reason) << c.name;
    EXPECT_FALSE(choice.fixed_new_bytes.has_value()) << c.name;
    EXPECT_FALSE(choice.fastcdc_new_bytes.has_value()) << c.name;
  }
  const AutoChunkingChoice quick = choose(changed, 0);
  EXPECT_EQ(quick.chosen, ChunkingMode::fastcdc_v2);
  EXPECT_FALSE(quick.reason.has_value());
  ASSERT_TRUE(quick.cdc_v2_new_bytes.has_value());
  EXPECT_LE(*quick.cdc_v2_new_bytes, 2 * kFastCdcV2MaxBytes);
  EXPECT_EQ(quick.fixed_stopped, "not_fewer");
}

TEST(ChunkingModeSelect, ModeTexts) {
  testing::TempFolder tmp;
  const std::string content = "abc";
  const struct {
    const char* text;
    ChunkingMode mode;
    bool evaluated;
  } cases[] = {
      // "auto" over an empty folder: a new file, cut by the second generation.
      {"  Auto ", ChunkingMode::fastcdc_v2, true},
      // Every name of the content-defined cut stores new versions by its current
      // generation.
      {" FastCDC ", ChunkingMode::fastcdc_v2, false},
      {"CDC", ChunkingMode::fastcdc_v2, false},
      {"fastcdc_v1\t", ChunkingMode::fastcdc_v2, false},
      {"FastCDC_v2", ChunkingMode::fastcdc_v2, false},
      {"fastcdc-v1", ChunkingMode::fixed_4m, false},
      {"fastcdc_v3", ChunkingMode::fixed_4m, false},
      {"fixed", ChunkingMode::fixed_4m, false},
      {"fixed_4m", ChunkingMode::fixed_4m, false},
      {"", ChunkingMode::fixed_4m, false},
  };
  for (const auto& c : cases) {
    MemoryContentSource source(content);
    testing::ChunkTestClock clock(0);
    const ChunkingSelection s = chunking_mode_select(c.text, tmp.path(), kChoiceDir, source, clock);
    EXPECT_EQ(s.mode, c.mode) << c.text;
    EXPECT_EQ(s.choice.has_value(), c.evaluated) << c.text;
    EXPECT_EQ(s.plan.has_value(), c.evaluated) << c.text;
    EXPECT_EQ(is_cdc_mode_name(c.text), !c.evaluated && c.mode == ChunkingMode::fastcdc_v2) << c.text;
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
