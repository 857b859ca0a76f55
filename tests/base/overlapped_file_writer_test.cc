#include "base/overlapped_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/atomic_file.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

// Pieces of every size around the writer's own piece size arrive in the file whole
// and in order.
TEST(OverlappedFileWriterTest, TheFileHoldsEveryByteInOrder) {
  testing::TempFolder dir;
  const auto path = dir.path() / "out.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    OverlappedFileWriter writer(fd);
    const size_t sizes[] = {1, 16384, OverlappedFileWriter::kPieceBytes - 1, OverlappedFileWriter::kPieceBytes,
                            OverlappedFileWriter::kPieceBytes + 1, 3 * OverlappedFileWriter::kPieceBytes + 7, 0, 5};
    uint32_t seed = 7;
    for (int round = 0; round < 6; ++round) {
      for (size_t n : sizes) {
        std::string piece(n, '\0');
        for (char& c : piece) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
        ASSERT_TRUE(writer.append(piece));
        expected += piece;
      }
    }
    ASSERT_TRUE(writer.finish().ok());
    EXPECT_FALSE(writer.append("late"));  // nothing is taken after finish
  }
  ::close(fd);
  auto got = read_file_capped_at(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got == expected, true) << got->size() << " vs " << expected.size();
}

// A descriptor that cannot be written: the failure reaches the producer (appends
// refused) and finish() reports it.
TEST(OverlappedFileWriterTest, AFailedWriteStopsTheWritingAndIsReported) {
  testing::TempFolder dir;
  const auto path = dir.path() / "in.bin";
  ASSERT_TRUE(write_file_atomic_at(path, "x").ok());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OverlappedFileWriter writer(fd);
  const std::string piece(OverlappedFileWriter::kPieceBytes, 'a');
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) refused = !writer.append(piece);
  EXPECT_FALSE(writer.finish().ok());
  ::close(fd);
  auto got = read_file_capped_at(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "x");
}

}  // namespace
}  // namespace kelvo
