// The hash a store takes from its own read of the content: of the bytes it was handed.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "history/chunks/chunk_plan.h"
#include "history/chunks/content_source.h"
#include "support/thread_refusal.h"

namespace kelvo::history {
namespace {

// A file that is written to while it is read: every read after the first finds the
// content rewritten (each byte advanced by one), as a save in progress would.
class RewrittenWhileRead final : public ContentSource {
 public:
  explicit RewrittenWhileRead(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<size_t> read_at(uint64_t offset, char* out, size_t max) override {
    if (reads_++ > 0) {
      for (char& c : bytes_) ++c;
    }
    MemoryContentSource now(bytes_);
    return now.read_at(offset, out, max);
  }
  const std::string& now() const { return bytes_; }

 private:
  std::string bytes_;
  int reads_ = 0;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
  return s;
}

TEST(HashingContentSource, TheHashIsOfTheBytesTheReaderWasHandedEvenWhenTheFileChanges) {
  constexpr size_t kBlock = 1000;
  for (bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "hashed behind" : "hashed in the read");
    RewrittenWhileRead file(pattern(10 * kBlock + 123));
    HashingContentSource hashing(file);
    std::string handed;
    std::vector<std::string> buffers(2, std::string(kBlock, '\0'));
    for (size_t block = 0;; ++block) {
      std::string& buffer = buffers[block % 2];
      auto n = behind ? hashing.read_at_hashing_behind(handed.size(), buffer.data(), kBlock)
                      : hashing.read_at(handed.size(), buffer.data(), kBlock);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      handed.append(buffer.data(), *n);
    }
    auto hash = hashing.finish();
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(*hash, sha256_hex(handed));
    EXPECT_NE(*hash, sha256_hex(file.now()));  // a second read would have named other bytes
  }
}

TEST(HashingContentSource, ReadsOutOfOrderAreNotHashedAndTheRestIsReadAtTheEnd) {
  const std::string content = pattern(5000);
  MemoryContentSource memory(content);
  // Without contiguous(), as a file: the rest is read by finish.
  struct AsFile final : ContentSource {
    ContentSource& inner;
    explicit AsFile(ContentSource& in) : inner(in) {}
    IoResult<size_t> read_at(uint64_t offset, char* out, size_t max) override { return inner.read_at(offset, out, max); }
  } file(memory);
  HashingContentSource hashing(file);
  std::string buffer(1500, '\0');
  ASSERT_TRUE(hashing.read_at(0, buffer.data(), 1000).ok());
  ASSERT_TRUE(hashing.read_at(3000, buffer.data(), 1500).ok());  // a piece further on
  ASSERT_TRUE(hashing.read_at(200, buffer.data(), 700).ok());    // a piece read again
  EXPECT_EQ(hashing.hashed_bytes(), 1000u);
  ASSERT_TRUE(hashing.read_at(1000, buffer.data(), 1500).ok());  // continues the hashed part
  EXPECT_EQ(hashing.hashed_bytes(), 2500u);
  ASSERT_TRUE(hashing.read_at(2000, buffer.data(), 1500).ok());  // a second pass reaching past it
  EXPECT_EQ(hashing.hashed_bytes(), 3500u);
  auto hash = hashing.finish();
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, sha256_hex(content));
  EXPECT_EQ(hashing.hashed_bytes(), content.size());
}

// Where no thread can be made (a thread or address-space limit), the hashing and the
// planning that would run beside the reader run on the reader's thread, with the same
// results.
TEST(HashingContentSource, WithNoThreadToBeHadTheReaderHashesAndPlansItself) {
  const std::string bytes = pattern((9u << 20) + 321);
  MemoryContentSource memory(bytes);
  auto sequential = plan_chunks(memory, ChunkingMode::fastcdc_v2, ChunkPipeline{1});
  ASSERT_TRUE(sequential.ok());
  const int exit_code = kelvo::testing::exit_code_without_threads("the reader", [&] {
    for (bool behind : {false, true}) {
      HashingContentSource hashing(memory);
      std::vector<std::string> buffers(2, std::string(1u << 20, '\0'));
      uint64_t offset = 0;
      for (size_t block = 0;; ++block) {
        std::string& buffer = buffers[block % 2];
        auto n = behind ? hashing.read_at_hashing_behind(offset, buffer.data(), buffer.size())
                        : hashing.read_at(offset, buffer.data(), buffer.size());
        if (!n.ok()) return 4;
        if (*n == 0) break;
        offset += *n;
      }
      auto hash = hashing.finish();
      if (!hash.ok() || *hash != sha256_hex(bytes)) return 5;
    }
    auto pipelined = plan_chunks(memory, ChunkingMode::fastcdc_v2, ChunkPipeline{4});
    if (!pipelined.ok() || pipelined->pieces != sequential->pieces) return 6;
    return 0;
  });
  EXPECT_EQ(exit_code, 0);
}

}  // namespace
}  // namespace kelvo::history
