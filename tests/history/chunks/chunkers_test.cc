// Fixed and FastCDC cuts, in memory and streamed; a plan counted as it is made.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <optional>
#include <string>
#include <vector>

#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_plan.h"
#include "history/chunks/delta_writer.h"
#include "history/chunks/fastcdc_chunker.h"
#include "history/chunks/fixed_chunker.h"
#include "history/chunks/piece_reader.h"
#include "base/sha256.h"
#include "support/chunk_content.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace {

std::vector<Piece> streamed_pieces(ChunkingMode mode, ContentSource& source) {
  std::vector<Piece> out;
  auto reader = make_piece_reader(mode, source);
  Piece piece;
  std::string_view bytes;
  while (true) {
    auto more = reader->next(piece, bytes);
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) break;
    EXPECT_EQ(bytes.size(), piece.length);
    out.push_back(piece);
  }
  return out;
}

void expect_cover(const std::vector<Piece>& pieces, uint64_t size, uint64_t max_piece = kFastCdcMaxBytes) {
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    EXPECT_EQ(p.offset, at);
    EXPECT_GT(p.length, 0u);
    EXPECT_LE(p.length, max_piece);
    at += p.length;
  }
  EXPECT_EQ(at, size);
}

TEST(FixedChunker, FourMiBPiecesAndAShortLastOne) {
  EXPECT_TRUE(fixed_split(0).empty());
  EXPECT_EQ(fixed_split(4194305), (std::vector<Piece>{{0, 4194304}, {4194304, 1}}));
  EXPECT_EQ(fixed_split(8388608), (std::vector<Piece>{{0, 4194304}, {4194304, 4194304}}));
}

TEST(FixedChunker, FillsEachPieceAcrossShortReads) {
  const std::string content = testing::chunk_test_seeded_bytes(7, 2 * kFixedPieceBytes + 100);
  testing::ShortReadSource source(content, 65521);
  auto reader = make_fixed_piece_reader(source);
  Piece piece;
  std::string_view bytes;
  std::vector<Piece> pieces;
  std::string joined;
  while (reader->next(piece, bytes).value_or(false)) {
    pieces.push_back(piece);
    joined.append(bytes);
  }
  EXPECT_EQ(pieces, fixed_split(content.size()));
  EXPECT_EQ(joined, content);
  EXPECT_GT(source.reads, 3u);
}

TEST(FastCdc, GoldenBoundariesOfSeededContent) {
  // The cut points of every stored history: this digest must never change. The same
  // input and digest come from the reference cut in scripts/gen-fastcdc-gear.py.
  const std::string content = testing::chunk_test_seeded_bytes(42, 41943040 + 12345);
  const std::vector<Piece> pieces = fastcdc_split(content);
  std::string text;
  for (const Piece& p : pieces) text += std::to_string(p.offset) + "+" + std::to_string(p.length) + "\n";
  EXPECT_EQ(pieces.size(), 8u);
  EXPECT_EQ(sha256_hex(text), "5b4a87ca141523b3623ebfdf00fb2d2ee394b65c4885be89ff62db81c00e4df9") << text;
  expect_cover(pieces, content.size());
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i].length, kFastCdcMinBytes);

  // Streamed through the window, in short reads, the cut is the same.
  testing::ShortReadSource source(content, 1 << 20);
  EXPECT_EQ(streamed_pieces(ChunkingMode::fastcdc_v1, source), pieces);
}

TEST(FastCdcV2, GoldenBoundariesOfSeededContent) {
  // The second generation's cut points: this digest must never change either. The
  // same input and digest come from the reference cut (gen-fastcdc-gear.py --golden-v2).
  const std::string content = testing::chunk_test_seeded_bytes(42, 12582912 + 12345);
  const std::vector<Piece> pieces = fastcdc_split(content, ChunkingMode::fastcdc_v2);
  std::string text;
  for (const Piece& p : pieces) text += std::to_string(p.offset) + "+" + std::to_string(p.length) + "\n";
  EXPECT_EQ(pieces.size(), 12u);
  EXPECT_EQ(sha256_hex(text), "c4537860194772d8a377f8a0557d88a6d3db54b6a64b7a6c429c83e24a3b0a7a") << text;
  expect_cover(pieces, content.size(), kFastCdcV2MaxBytes);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i].length, kFastCdcV2MinBytes);

  testing::ShortReadSource source(content, 1 << 20);
  EXPECT_EQ(streamed_pieces(ChunkingMode::fastcdc_v2, source), pieces);
  // The generations cut the same content differently.
  EXPECT_NE(fastcdc_split(content), pieces);
}

// Content whose cuts come both from the masks and from the 16 MiB limit: seeded bytes,
// a long run of zeros (cut only at the limit), seeded bytes again.
std::string mixed_cut_content() {
  return testing::chunk_test_seeded_bytes(77, 10 << 20) + std::string(40 << 20, '\0') +
         testing::chunk_test_seeded_bytes(78, 54 << 20);
}

TEST(FastCdc, StreamedCutsAreTheInMemoryCutsAcrossTheWindow) {
  // The reader's window holds 32 MiB and moves once 16 MiB of it are consumed: the
  // lengths put ends just before, on and after those edges, and the reads are of many
  // sizes, some longer than the window.
  const std::string content = mixed_cut_content();
  const struct {
    uint64_t size;
    size_t step;
  } cases[] = {
      {1, 1 << 20},
      {kFastCdcMinBytes, 4096},
      {kFastCdcMinBytes + 1, 4096},
      {kFastCdcMaxBytes - 1, 1 << 20},
      {kFastCdcMaxBytes, 65521},
      {kFastCdcMaxBytes + 1, 1 << 20},
      {2 * kFastCdcMaxBytes - 1, 3 << 20},
      {2 * kFastCdcMaxBytes, 3 << 20},
      {2 * kFastCdcMaxBytes + 1, 1 << 20},
      {3 * kFastCdcMaxBytes + 12345, 7 << 20},
      {content.size(), 1 << 20},
      {content.size(), 40 << 20},
  };
  for (const auto& c : cases) {
    const std::string_view bytes = std::string_view(content).substr(0, c.size);
    const std::vector<Piece> in_memory = fastcdc_split(bytes);
    testing::ShortReadSource source(bytes, c.step);
    EXPECT_EQ(streamed_pieces(ChunkingMode::fastcdc_v1, source), in_memory) << c.size << " in reads of " << c.step;
    expect_cover(in_memory, c.size);
  }
}

TEST(FastCdcV2, StreamedCutsAreTheInMemoryCutsAcrossTheWindow) {
  // The second generation's pieces stream through the same 32 MiB window, which moves
  // once less than 4 MiB of it is left unread; the same content has runs of zeros cut
  // only at the 4 MiB limit.
  const std::string content = mixed_cut_content().substr(0, 60 << 20);
  const struct {
    uint64_t size;
    size_t step;
  } cases[] = {
      {1, 1 << 20},
      {kFastCdcV2MinBytes, 4096},
      {kFastCdcV2MinBytes + 1, 4096},
      {kFastCdcV2MaxBytes - 1, 65521},
      {kFastCdcV2MaxBytes, 1 << 20},
      {kFastCdcV2MaxBytes + 1, 1 << 20},
      {2 * kFastCdcV2MaxBytes - 1, 3 << 20},
      {2 * kFastCdcV2MaxBytes + 1, 1 << 20},
      {2 * kFastCdcMaxBytes - kFastCdcV2MaxBytes, 1 << 20},
      {2 * kFastCdcMaxBytes - 1, 3 << 20},
      {2 * kFastCdcMaxBytes, 65521},
      {2 * kFastCdcMaxBytes + 1, 1 << 20},
      {content.size(), 1 << 20},
      {content.size(), 9 << 20},
  };
  for (const auto& c : cases) {
    const std::string_view bytes = std::string_view(content).substr(0, c.size);
    const std::vector<Piece> in_memory = fastcdc_split(bytes, ChunkingMode::fastcdc_v2);
    testing::ShortReadSource source(bytes, c.step);
    EXPECT_EQ(streamed_pieces(ChunkingMode::fastcdc_v2, source), in_memory) << c.size << " in reads of " << c.step;
    expect_cover(in_memory, c.size, kFastCdcV2MaxBytes);
  }
}

// A piece's bytes held (hold_last) stay as they were while the reader cuts on through
// the other window; the reader waits for the hold before it reuses their window, and
// goes on to the end once it is let go. Every piece's bytes are the content's.
TEST(FastCdcV2, AHeldPieceKeepsItsBytesAndTheReaderWaitsBeforeReusingThem) {
  const std::string content = testing::chunk_test_seeded_bytes(41, 96 << 20);
  testing::ShortReadSource source(content, 3 << 20);
  auto reader = make_piece_reader(ChunkingMode::fastcdc_v2, source);
  Piece first;
  std::string_view first_bytes;
  ASSERT_TRUE(reader->next(first, first_bytes).value_or(false));
  std::shared_ptr<const void> held = reader->hold_last();
  ASSERT_NE(held, nullptr);
  const std::string first_copy(first_bytes);

  std::atomic<uint64_t> cut_to{first.length};
  bool all_match = true;
  std::thread cutting([&] {
    Piece piece;
    std::string_view bytes;
    while (reader->next(piece, bytes).value_or(false)) {
      all_match = all_match && bytes == std::string_view(content).substr(piece.offset, piece.length);
      cut_to = piece.offset + piece.length;
    }
  });
  // Past the end of the second window's first fill the reader must come back to the
  // held one: it cannot get there while the hold is kept.
  while (cut_to.load() < (52u << 20)) std::this_thread::yield();
  EXPECT_EQ(first_bytes, first_copy);
  EXPECT_LT(cut_to.load(), 64u << 20);
  held.reset();
  cutting.join();
  EXPECT_TRUE(all_match);
  EXPECT_EQ(cut_to.load(), content.size());
  EXPECT_EQ(first_copy, content.substr(0, first.length));
}

TEST(FastCdc, NoPieceExceedsItsGenerationsLimit) {
  struct Case {
    ChunkingMode mode;
    uint64_t max;
  };
  for (const Case c : {Case{ChunkingMode::fastcdc_v1, kFastCdcMaxBytes}, Case{ChunkingMode::fastcdc_v2, kFastCdcV2MaxBytes}}) {
    // Uniform content never meets a mask: every cut is forced at the maximum.
    testing::ZeroSource zeros(3 * c.max + 5);
    EXPECT_EQ(streamed_pieces(c.mode, zeros),
              (std::vector<Piece>{{0, c.max}, {c.max, c.max}, {2 * c.max, c.max}, {3 * c.max, 5}}))
        << c.max;
  }
}

TEST(FastCdc, SmallContentIsOnePiece) {
  EXPECT_TRUE(fastcdc_split("").empty());
  EXPECT_TRUE(fastcdc_split("", ChunkingMode::fastcdc_v2).empty());
  const std::string small = testing::chunk_test_seeded_bytes(3, kFastCdcMinBytes);
  EXPECT_EQ(fastcdc_split(small), (std::vector<Piece>{{0, kFastCdcMinBytes}}));
  const std::string v2_small = small.substr(0, kFastCdcV2MinBytes);
  EXPECT_EQ(fastcdc_split(v2_small, ChunkingMode::fastcdc_v2), (std::vector<Piece>{{0, kFastCdcV2MinBytes}}));
}

TEST(FastCdc, AnInsertionMovesOnlyNearbyCuts) {
  const std::string a = testing::chunk_test_seeded_bytes(9, 24 << 20);
  const std::string b = "x" + a;
  MemoryContentSource sa(a);
  MemoryContentSource sb(b);
  auto plan_a = plan_chunks(sa, ChunkingMode::fastcdc_v1);
  auto plan_b = plan_chunks(sb, ChunkingMode::fastcdc_v1);
  ASSERT_TRUE(plan_a.ok() && plan_b.ok());
  size_t shared = 0;
  for (const auto& p : plan_b->pieces) {
    for (const auto& q : plan_a->pieces) shared += p.hash == q.hash;
  }
  EXPECT_GE(shared + 1, plan_a->pieces.size());
}

TEST(ChunkPlan, HashesEachPieceAndCoversTheContent) {
  const std::string content = testing::chunk_test_seeded_bytes(5, kFixedPieceBytes + 10);
  MemoryContentSource source(content);
  auto plan = plan_chunks(source, ChunkingMode::fixed_4m);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->pieces.size(), 2u);
  EXPECT_EQ(plan->content_bytes, content.size());
  EXPECT_EQ(plan->pieces[1].hash, sha256_hex(content.substr(kFixedPieceBytes)));
}

constexpr const char* kCountDir = "History/local/c/f/chunks";

// A chunk folder holding a fixed-cut version, and a changed re-save of it.
class CountingPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const DeltaWriteTarget target{tmp_.path(), kCountDir, tmp_.path() / "local/c/f/v1.manifest.json", "file-c",
                                  1700000000, ""};
    ASSERT_TRUE(write_local_delta_version(target, before_, ChunkingMode::fixed_4m).ok());
    after_[5 * kFixedPieceBytes + 3] ^= 0x11;
    after_[20 * kFixedPieceBytes + 99] ^= 0x11;
  }
  testing::TempFolder tmp_;
  const std::string before_ = testing::chunk_test_seeded_bytes(12, 128 << 20);
  std::string after_ = before_;
};

TEST_F(CountingPlanTest, WithoutReachingTheLimitItIsThePlanAndItsCount) {
  ASSERT_TRUE(write_file_atomic_at(tmp_.path() / "after.bin", after_).ok());
  for (const ChunkingMode mode : {ChunkingMode::fixed_4m, ChunkingMode::fastcdc_v1, ChunkingMode::fastcdc_v2}) {
    for (const unsigned threads : {1u, 3u}) {
      MemoryContentSource memory(after_);
      auto expected = plan_chunks(memory, mode, ChunkPipeline{threads});
      ASSERT_TRUE(expected.ok());
      auto expected_count = count_new_chunk_bytes(tmp_.path(), kCountDir, *expected);
      ASSERT_TRUE(expected_count.ok());
      auto file = FileContentSource::open(tmp_.path() / "after.bin");
      ASSERT_TRUE(file.ok());
      auto counted = plan_chunks_counting_new(tmp_.path(), kCountDir, *file, mode, CountLimits{},
                                              ChunkPipeline{threads});
      ASSERT_TRUE(counted.ok()) << counted.error().message;
      const auto label = ::testing::Message() << "mode " << static_cast<int>(mode) << " on " << threads
                                               << " thread(s)";
      EXPECT_EQ(counted->stopped, CountStop::none) << label;
      EXPECT_EQ(counted->plan.pieces, expected->pieces) << label;
      EXPECT_EQ(counted->plan.content_bytes, after_.size()) << label;
      EXPECT_EQ(counted->count.new_bytes, expected_count->new_bytes) << label;
      EXPECT_EQ(counted->count.new_chunks, expected_count->new_chunks) << label;
      EXPECT_EQ(counted->count.total_chunks, expected->pieces.size()) << label;
      EXPECT_EQ(counted->count.first_stored_end, expected_count->first_stored_end) << label;
    }
  }
}

TEST_F(CountingPlanTest, ReachingALimitStopsTheReadingAtTheSamePieceOnAnyThreads) {
  // None of the FastCDC pieces is stored (the history was cut in fixed pieces). A
  // limit of one new byte is reached by the first piece; covering 32 MiB with none
  // stored, by the piece that ends past 32 MiB. The plan and its count end there,
  // however far the reader ran ahead of the hashers: a file holds the reader to the
  // hashers' buffers, content in memory not at all.
  ASSERT_TRUE(write_file_atomic_at(tmp_.path() / "after.bin", after_).ok());
  const struct {
    CountLimits limits;
    CountStop stop;
  } cases[] = {
      {{.new_bytes = 1}, CountStop::new_bytes},
      {{.none_stored_by = 32 << 20}, CountStop::none_stored},
  };
  for (const auto& c : cases) {
    std::optional<CountedPlan> sequential;
    for (const bool in_memory : {false, true}) {
      for (const unsigned threads : {1u, 3u, 8u}) {
        auto file = FileContentSource::open(tmp_.path() / "after.bin");
        ASSERT_TRUE(file.ok());
        MemoryContentSource memory(after_);
        ContentSource& source = in_memory ? static_cast<ContentSource&>(memory) : *file;
        auto counted = plan_chunks_counting_new(tmp_.path(), kCountDir, source, ChunkingMode::fastcdc_v1, c.limits,
                                                ChunkPipeline{threads});
        ASSERT_TRUE(counted.ok()) << counted.error().message;
        const auto label = ::testing::Message() << static_cast<int>(c.stop) << " on " << threads << " thread(s)"
                                                 << (in_memory ? " in memory" : " from a file");
        EXPECT_EQ(counted->stopped, c.stop) << label;
        EXPECT_EQ(counted->count.new_chunks, counted->plan.pieces.size()) << label;
        EXPECT_EQ(counted->count.first_stored_end, 0u) << label;
        EXPECT_EQ(counted->count.new_bytes, counted->plan.content_bytes) << label;
        if (c.stop == CountStop::new_bytes) {
          EXPECT_EQ(counted->plan.pieces.size(), 1u) << label;
        } else {
          EXPECT_GE(counted->plan.content_bytes, uint64_t{32} << 20) << label;
          EXPECT_LT(counted->plan.content_bytes - counted->plan.pieces.back().length, uint64_t{32} << 20) << label;
        }
        if (!sequential) {
          sequential = std::move(counted).value();
          continue;
        }
        EXPECT_EQ(counted->plan.pieces, sequential->plan.pieces) << label;
        EXPECT_EQ(counted->count.new_bytes, sequential->count.new_bytes) << label;
      }
    }
  }
}

TEST_F(CountingPlanTest, AStoredPieceKeepsTheNoneStoredLimitFromStoppingIt) {
  // The history cut by FastCDC too: the re-save's first pieces are stored.
  const DeltaWriteTarget target{tmp_.path(), kCountDir, tmp_.path() / "local/c/f/v0.manifest.json", "file-c",
                                1700000000, ""};
  ASSERT_TRUE(write_local_delta_version(target, before_, ChunkingMode::fastcdc_v1).ok());
  MemoryContentSource source(after_);
  auto counted = plan_chunks_counting_new(tmp_.path(), kCountDir, source, ChunkingMode::fastcdc_v1,
                                          {.none_stored_by = 32 << 20}, ChunkPipeline{3});
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->stopped, CountStop::none);
  EXPECT_EQ(counted->plan.content_bytes, after_.size());
  EXPECT_GT(counted->count.first_stored_end, 0u);
  EXPECT_LE(counted->count.new_chunks, 4u);
}

TEST(CountingPlan, AChunkFolderThatMayNotBeUsedFails) {
  testing::TempFolder tmp;
  const std::string content = testing::chunk_test_seeded_bytes(13, 3 << 20);
  MemoryContentSource source(content);
  auto counted =
      plan_chunks_counting_new(tmp.path(), "History/../x", source, ChunkingMode::fastcdc_v1, {}, ChunkPipeline{3});
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(io_error_code(counted.error()), "invalid_path");
}

TEST(ChunkFolder, EmptyWhenMissingOrWithoutEntries) {
  testing::TempFolder tmp;
  EXPECT_TRUE(chunk_folder_is_empty(tmp.path(), kCountDir));
  std::filesystem::create_directories(tmp.path() / "local/c/f/chunks");
  EXPECT_TRUE(chunk_folder_is_empty(tmp.path(), kCountDir));
  const DeltaWriteTarget target{tmp.path(), kCountDir, tmp.path() / "local/c/f/v1.manifest.json", "file-c",
                                1700000000, ""};
  ASSERT_TRUE(write_local_delta_version(target, "one small chunk", ChunkingMode::fixed_4m).ok());
  EXPECT_FALSE(chunk_folder_is_empty(tmp.path(), kCountDir));
  EXPECT_FALSE(chunk_folder_is_empty(tmp.path(), "History/../x"));
}

}  // namespace
}  // namespace kelvo::history
