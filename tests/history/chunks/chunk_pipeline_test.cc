// The pipelined chunk store (hashing and checks on worker threads) against the
// sequential one: the same plan, the same manifest file and the same chunk files,
// for both cuts, from memory, a file and a short-reading source, over an empty
// chunk folder and one holding an earlier version with a damaged chunk.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/atomic_file.h"
#include "base/sha256.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_plan.h"
#include "history/chunks/delta_writer.h"
#include "history/chunks/fixed_chunker.h"
#include "history/chunks/held_bytes_digest.h"
#include "support/chunk_content.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPipelineDir = "History/local/p/f/chunks";

// Every file under `root` by its path below it, with its bytes.
std::map<std::string, std::string> pipeline_test_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), root).string()] = read_file_capped_at(e.path(), 1ull << 30).value_or("<unreadable>");
  }
  return out;
}

// Content with a repeated run (two pieces of one chunk), a tail shorter than a piece,
// and an earlier version differing in one piece.
struct PipelineCase {
  ChunkingMode mode;
  enum class From { memory, file, short_reads } from;
};

class ChunkPipelineTest : public ::testing::TestWithParam<PipelineCase> {
 protected:
  // Writes v1 (then damages one of its chunks) and v2 into `root` on `pipeline`.
  void store_two_versions(const fs::path& root, const ChunkPipeline& pipeline, ChunkPlan& v2_plan) {
    const std::string repeated = testing::chunk_test_seeded_bytes(31, kFixedPieceBytes);
    std::string v1 = repeated + repeated + testing::chunk_test_seeded_bytes(32, 5 * kFixedPieceBytes / 2);
    std::string v2 = v1;
    v2[3 * kFixedPieceBytes + 17] ^= 0x40;
    const auto target = [&](const char* version) {
      return DeltaWriteTarget{root, kPipelineDir, root / "local/p/f" / (std::string(version) + ".manifest.json"),
                              "file-p", 1700000000, "scene.blend"};
    };
    auto first = write_version(target("v1"), v1, pipeline, root / "v1.src");
    ASSERT_TRUE(first.ok()) << first.error().message;
    const std::string damaged = first->manifest.chunks.back().hash;
    ASSERT_TRUE(write_file_atomic_at(*resolve_chunk_path(root, kPipelineDir, damaged), "zz").ok());

    ASSERT_TRUE(write_file_atomic_at(root / "v2.src", v2).ok());
    auto file = FileContentSource::open(root / "v2.src");
    ASSERT_TRUE(file.ok());
    MemoryContentSource memory(v2);
    testing::ShortReadSource short_reads(v2, 1 << 20);
    ContentSource& source = GetParam().from == PipelineCase::From::file      ? static_cast<ContentSource&>(*file)
                            : GetParam().from == PipelineCase::From::memory ? static_cast<ContentSource&>(memory)
                                                                              : short_reads;
    auto plan = plan_chunks(source, GetParam().mode, pipeline);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    auto second = write_delta_plan(target("v2"), *plan, source, pipeline);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->chunks_repaired, 1u);
    EXPECT_GE(second->chunks_written, 1u);
    v2_plan = std::move(plan).value();
  }

  IoResult<DeltaWriteResult> write_version(const DeltaWriteTarget& target, const std::string& content,
                                           const ChunkPipeline& pipeline, const fs::path& source_path) {
    if (GetParam().from == PipelineCase::From::memory) {
      MemoryContentSource source(content);
      return write_local_delta_version(target, source, GetParam().mode, pipeline);
    }
    if (IoStatus w = write_file_atomic_at(source_path, content); !w.ok()) return std::move(w).take_failure();
    auto source = FileContentSource::open(source_path);
    if (!source.ok()) return std::move(source).take_failure();
    return write_local_delta_version(target, *source, GetParam().mode, pipeline);
  }

  testing::TempFolder sequential_;
  testing::TempFolder pipelined_;
};

TEST_P(ChunkPipelineTest, StoresTheSameFilesAsTheSequentialPath) {
  ChunkPlan sequential_plan;
  ChunkPlan pipelined_plan;
  ASSERT_NO_FATAL_FAILURE(store_two_versions(sequential_.path(), ChunkPipeline{1}, sequential_plan));
  ASSERT_NO_FATAL_FAILURE(store_two_versions(pipelined_.path(), ChunkPipeline{3}, pipelined_plan));
  EXPECT_EQ(pipelined_plan.pieces, sequential_plan.pieces);
  EXPECT_EQ(pipelined_plan.content_bytes, sequential_plan.content_bytes);
  const auto sequential_files = pipeline_test_tree(sequential_.path());
  EXPECT_GE(sequential_files.size(), 6u);
  EXPECT_TRUE(sequential_files.contains("local/p/f/v2.manifest.json"));
  EXPECT_EQ(pipeline_test_tree(pipelined_.path()), sequential_files);
}

INSTANTIATE_TEST_SUITE_P(
    CutsAndSources, ChunkPipelineTest,
    ::testing::Values(PipelineCase{ChunkingMode::fixed_4m, PipelineCase::From::memory},
                      PipelineCase{ChunkingMode::fixed_4m, PipelineCase::From::file},
                      PipelineCase{ChunkingMode::fixed_4m, PipelineCase::From::short_reads},
                      PipelineCase{ChunkingMode::fastcdc_v1, PipelineCase::From::memory},
                      PipelineCase{ChunkingMode::fastcdc_v1, PipelineCase::From::file},
                      PipelineCase{ChunkingMode::fastcdc_v1, PipelineCase::From::short_reads}));

// The content's hash is taken from the pieces a plan cuts, in order, from the buffers
// they are hashed from: SHA-256 of the content for every cut and number of threads,
// with no read of its own (a file rewritten after the plan does not change it). A
// plan that stopped early leaves the rest to finish, and a second pass picks up where
// the first stopped.
TEST(HeldBytesDigestTest, APlanNamesTheWholeContentWithoutAReadOfItsOwn) {
  testing::TempFolder root;
  const std::string content = testing::chunk_test_seeded_bytes(35, 9 * 1048576 + 123);
  const std::string expected = sha256_hex(content);
  for (const ChunkingMode mode : {ChunkingMode::fixed_4m, ChunkingMode::fastcdc_v1, ChunkingMode::fastcdc_v2}) {
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << " threads " << threads);
      testing::ShortReadSource short_reads(content, 1 << 20);
      HeldBytesDigest from_short(short_reads);
      ChunkPipeline pipeline{threads};
      pipeline.content_digest = &from_short;
      ASSERT_TRUE(plan_chunks(short_reads, mode, pipeline).ok());
      const size_t reads = short_reads.reads;
      EXPECT_EQ(from_short.covered_bytes(), content.size());
      EXPECT_EQ(from_short.finish().value_or(""), expected);
      EXPECT_EQ(short_reads.reads, reads);

      const fs::path path = root.path() / "content.bin";
      ASSERT_TRUE(write_file_atomic_at(path, content).ok());
      auto file = FileContentSource::open(path);
      ASSERT_TRUE(file.ok());
      HeldBytesDigest from_file(*file);
      pipeline.content_digest = &from_file;
      ASSERT_TRUE(plan_chunks(*file, mode, pipeline).ok());
      // The file open is rewritten in place: only a read after the plan would see it.
      std::string rewritten = content;
      rewritten[content.size() / 2] ^= 1;
      {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite(rewritten.data(), 1, rewritten.size(), f);
        std::fclose(f);
      }
      EXPECT_EQ(from_file.finish().value_or(""), expected);

      MemoryContentSource memory(content);
      HeldBytesDigest stopped(memory);
      pipeline.content_digest = &stopped;
      CountLimits limits;
      limits.new_bytes = 1;  // the first piece counted stops the pass
      auto counted = plan_chunks_counting_new(root.path(), kPipelineDir, memory, mode, limits, pipeline);
      ASSERT_TRUE(counted.ok());
      if (threads == 1) EXPECT_LT(stopped.covered_bytes(), content.size());  // workers may have read ahead
      ASSERT_TRUE(plan_chunks(memory, ChunkingMode::fixed_4m, pipeline).ok());
      EXPECT_EQ(stopped.covered_bytes(), content.size());
      EXPECT_EQ(stopped.finish().value_or(""), expected);

      HeldBytesDigest left(memory);
      pipeline.content_digest = &left;
      ASSERT_TRUE(plan_chunks_counting_new(root.path(), kPipelineDir, memory, mode, limits, pipeline).ok());
      EXPECT_EQ(left.finish().value_or(""), expected);
    }
  }
}

// The head a digest keeps is the content's first bytes exactly as hashed: taken from
// the plan's buffers (a file rewritten after the plan does not change it, and no read
// is made for it), completed by a second pass or by finish when a pass stopped early.
TEST(HeldBytesDigestTest, TheHeadKeptIsTheContentsFirstBytesAsHashed) {
  testing::TempFolder root;
  const std::string content = testing::chunk_test_seeded_bytes(36, 9 * 1048576 + 321);
  const fs::path path = root.path() / "content.bin";
  for (const ChunkingMode mode : {ChunkingMode::fixed_4m, ChunkingMode::fastcdc_v2}) {
    for (const unsigned threads : {1u, 3u}) {
      for (const uint64_t head : {uint64_t{0}, uint64_t{1000}, uint64_t{5 * 1048576 + 7}, uint64_t{content.size()},
                                  uint64_t{content.size() + 4096}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << " threads " << threads << " head "
                                          << head);
        const std::string expected = content.substr(0, static_cast<size_t>(head));
        ASSERT_TRUE(write_file_atomic_at(path, content).ok());
        auto file = FileContentSource::open(path);
        ASSERT_TRUE(file.ok());
        testing::ShortReadSource counted(content, 1 << 20);
        for (ContentSource* source : {static_cast<ContentSource*>(&*file), static_cast<ContentSource*>(&counted)}) {
          HeldBytesDigest digest(*source);
          digest.keep_head(head);
          ChunkPipeline pipeline{threads};
          pipeline.content_digest = &digest;
          ASSERT_TRUE(plan_chunks(*source, mode, pipeline).ok());
          const size_t reads = counted.reads;
          if (source == &*file) {
            std::FILE* f = std::fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fputc(content[0] ^ 1, f);
            std::fclose(f);
          }
          EXPECT_EQ(digest.finish().value_or(""), sha256_hex(content));
          EXPECT_EQ(counted.reads, reads);
          EXPECT_TRUE(digest.take_head() == expected);
        }

        MemoryContentSource memory(content);
        HeldBytesDigest stopped(memory);
        stopped.keep_head(head);
        ChunkPipeline pipeline{threads};
        pipeline.content_digest = &stopped;
        CountLimits limits;
        limits.new_bytes = 1;  // the first piece counted stops the pass
        ASSERT_TRUE(plan_chunks_counting_new(root.path(), kPipelineDir, memory, mode, limits, pipeline).ok());
        EXPECT_EQ(stopped.finish().value_or(""), sha256_hex(content));
        EXPECT_TRUE(stopped.take_head() == expected);
      }
    }
  }
}

TEST(ChunkPipelineFailure, ContentChangedUnderThePlanFailsAndLeavesNoBadChunk) {
  testing::TempFolder root;
  const std::string content = testing::chunk_test_seeded_bytes(33, 3 * kFixedPieceBytes);
  MemoryContentSource planned_from(content);
  auto plan = plan_chunks(planned_from, ChunkingMode::fixed_4m, ChunkPipeline{3});
  ASSERT_TRUE(plan.ok());
  std::string changed = content;
  changed[kFixedPieceBytes + 1] ^= 0x20;
  testing::ShortReadSource source(changed, 1 << 20);
  const DeltaWriteTarget target{root.path(), kPipelineDir, root.path() / "local/p/f/v1.manifest.json", "file-p",
                                1700000000, ""};
  auto written = write_delta_plan(target, *plan, source, ChunkPipeline{3});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(io_error_code(written.error()), "chunk_content_hash_mismatch");
  EXPECT_FALSE(fs::exists(target.manifest_path));
  EXPECT_FALSE(fs::exists(*resolve_chunk_path(root.path(), kPipelineDir, plan->pieces[1].hash)));
  // The good chunk it wrote before goes too: a failed write leaves no content behind.
  EXPECT_FALSE(fs::exists(*resolve_chunk_path(root.path(), kPipelineDir, plan->pieces[0].hash)));
}

}  // namespace

// In a process that may start no thread (its user's process limit reached), the
// pipelined plan and write of `content` into `root`: 0 when both give the sequential
// result, else the step that went wrong.
int chunk_pipeline_without_threads(const fs::path& root, const std::string& content, const ChunkPlan& expected) {
  ::alarm(60);
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
  const rlimit no_more{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &no_more) != 0) return 4;
  MemoryContentSource source(content);
  auto plan = plan_chunks(source, ChunkingMode::fixed_4m, ChunkPipeline{3});
  if (!plan.ok() || plan->pieces != expected.pieces) return 5;
  const DeltaWriteTarget target{root, kPipelineDir, root / "local/p/f/v1.manifest.json", "file-p", 1700000000, ""};
  auto written = write_delta_plan(target, *plan, source, ChunkPipeline{3});
  return written.ok() && written->chunks_written == plan->pieces.size() ? 0 : 6;
}

// The store neither throws nor waits for a worker that never comes: it runs the
// pipeline on the calling thread.
TEST(ChunkPipelineFailure, NoThreadToBeHadRunsThePipelineOnTheCallingThread) {
  testing::TempFolder root;
  fs::permissions(root.path(), fs::perms::all);  // the child drops root
  const std::string content = testing::chunk_test_seeded_bytes(34, 3 * kFixedPieceBytes + 99);
  MemoryContentSource sequential_source(content);
  auto expected = plan_chunks(sequential_source, ChunkingMode::fixed_4m, ChunkPipeline{1});
  ASSERT_TRUE(expected.ok());
  EXPECT_EXIT(std::_Exit(chunk_pipeline_without_threads(root.path(), content, *expected)),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace kelvo::history
