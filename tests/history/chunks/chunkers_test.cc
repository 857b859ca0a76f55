// Fixed and FastCDC cuts, in memory and streamed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/chunks/chunk_plan.h"
#include "history/chunks/fastcdc_chunker.h"
#include "history/chunks/fixed_chunker.h"
#include "history/chunks/sha256.h"
#include "support/chunk_content.h"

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

void expect_cover(const std::vector<Piece>& pieces, uint64_t size) {
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    EXPECT_EQ(p.offset, at);
    EXPECT_GT(p.length, 0u);
    EXPECT_LE(p.length, kFastCdcMaxBytes);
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

TEST(FastCdc, NoPieceExceedsSixteenMiB) {
  // Uniform content never meets a mask: every cut is forced at the maximum.
  testing::ZeroSource zeros(3 * kFastCdcMaxBytes + 5);
  const auto pieces = streamed_pieces(ChunkingMode::fastcdc_v1, zeros);
  EXPECT_EQ(pieces, (std::vector<Piece>{{0, kFastCdcMaxBytes},
                                        {kFastCdcMaxBytes, kFastCdcMaxBytes},
                                        {2 * kFastCdcMaxBytes, kFastCdcMaxBytes},
                                        {3 * kFastCdcMaxBytes, 5}}));
}

TEST(FastCdc, SmallContentIsOnePiece) {
  EXPECT_TRUE(fastcdc_split("").empty());
  const std::string small = testing::chunk_test_seeded_bytes(3, kFastCdcMinBytes);
  EXPECT_EQ(fastcdc_split(small), (std::vector<Piece>{{0, kFastCdcMinBytes}}));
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

}  // namespace
}  // namespace kelvo::history
