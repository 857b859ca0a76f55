// The size of the version record is part of how fast a history loads: a document's
// versions are one array of up to 50000 records, and glibc's malloc keeps a freed
// block for the next load only while blocks stay within its largest dynamic mmap
// threshold (32 MiB on 64-bit systems). A larger array comes fresh from the kernel on
// every load, and each new page costs its first write. A member that most versions
// leave absent belongs in a kit::OptionalBox.
#include <gtest/gtest.h>

#include <cstddef>

#include "history/records/local_history_version.h"

namespace kelvo::history {
namespace {

TEST(VersionRecordSize, FiftyThousandVersionsStayWithinTheReusedBlockSize) {
  constexpr size_t kMaxVersions = 50000;
  constexpr size_t kLargestReusedBlock = size_t{32} << 20;
  EXPECT_LE(sizeof(LocalHistoryVersion) * kMaxVersions, kLargestReusedBlock - 4096)
      << "sizeof(LocalHistoryVersion) = " << sizeof(LocalHistoryVersion);
}

}  // namespace
}  // namespace kelvo::history
