// A 512 MiB version uploaded from a child process whose address space is capped well
// below the version's size: the snapshot streams from its stored file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cloud/cloud_fixture.h"
#include "cloud/cloud_upload.h"
#include "support/chunk_content.h"

namespace kelvo::cloud {
namespace {

uint64_t vm_size_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

class CloudUploadMemoryTest : public testing::CloudTest {};

TEST_F(CloudUploadMemoryTest, A512MiBUploadFitsInACappedAddressSpace) {
  const uint64_t size = uint64_t{512} << 20;
  const auto source = data_.path() / "big.psd";
  ASSERT_TRUE(testing::write_chunk_test_file(source, 5, size).ok());
  capture::RecordVersionRequest request;
  request.drive_id = "drive_1";
  request.file_name = "big.psd";
  request.reason = "manual_backup";
  request.source_path = source;
  auto recorded = capture::record_local_version(*state_, request);
  ASSERT_TRUE(recorded.ok());
  const std::string id = recorded->item.id;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what the process already maps and 160 MiB more: far below 512 MiB.
    struct rlimit cap {};
    cap.rlim_cur = cap.rlim_max = vm_size_bytes() + (uint64_t{160} << 20);
    ::setrlimit(RLIMIT_AS, &cap);
    auto out = cloud_history_upload_version(*state_, "drive_1", "big.psd", id);
    ::_exit(out.ok() && out->has_value() && (*out)->byte_length == size ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stand_in_.versions().at("cv_1").byte_length, size);
}

}  // namespace
}  // namespace kelvo::cloud
