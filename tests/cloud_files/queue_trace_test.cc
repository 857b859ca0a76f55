// The trace log: its rotation at 4 MiB and the entry line in its two copies.
#include <string>

#include <gtest/gtest.h>

#include "cloud_files/queue_test_support.h"
#include "cloud_files/queue_trace.h"
#include "core/data_paths.h"

namespace kelvo::cloud_files {
namespace {

using testing::QueueRoots;

// Runs the queue's trace log against temporary roots and reads back the files it leaves. Rotation
// goes by the size found before an append, so one line may carry the log past
// kQueueTraceRotateBytes and the next call then moves it aside. An entry line goes to the log file
// and to stderr, and the two copies differ in how they give the target path.
TEST(QueueTrace, RotatesAtFourMebibytes) {
  QueueRoots roots;
  testing::put(roots.trace(), std::string(kQueueTraceRotateBytes - 1, 'a'));
  queue_trace(roots.root(), "one");
  // "one" and its newline add 4 bytes to a log one byte under the limit, which ends 3 bytes over
  // it and still unrotated.
  EXPECT_EQ(std::filesystem::file_size(roots.trace()), kQueueTraceRotateBytes - 1 + 4);
  EXPECT_FALSE(std::filesystem::exists(roots.trace().string() + ".1"));

  // An earlier ".1" is already there: the rotation replaces it, so only one old log is kept.
  testing::put(roots.trace().string() + ".1", "older");
  testing::put(roots.trace(), std::string(kQueueTraceRotateBytes, 'b'));
  queue_trace(roots.root(), "two");
  EXPECT_EQ(testing::slurp(roots.trace()), "two\n");
  EXPECT_EQ(std::filesystem::file_size(roots.trace().string() + ".1"), kQueueTraceRotateBytes);
}

TEST(QueueTrace, WithoutALogsFolderNothingIsWritten) {
  // A bare folder, unlike QueueRoots, has no Logs folder, and tracing must not make one.
  testing::TempFolder root;
  queue_trace(root.path(), "lost");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "Logs"));
}

TEST(QueueTrace, TheEntryLine) {
  QueueRoots roots;
  QueueEntry e = testing::queue_entry("download", "D", "item_a");
  ::testing::internal::CaptureStderr();
  queue_trace_entry(roots.root(), "start", e);
  e.target_path = "Projects/Logo/final.psd";
  e.parent_item_id = "p";
  e.attempts = 2;
  e.last_error = "boom";
  queue_trace_entry(roots.root(), "success", e);
  // A rename's start leaves no line in either copy.
  queue_trace_entry(roots.root(), "start", testing::queue_entry("rename", "D", "r"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::slurp(roots.trace()),
            "[queue] start type=download itemId=item_a parentItemId= targetPath= attempts=0 lastError=\n"
            "[queue] success type=download itemId=item_a parentItemId=p targetPath=Projects/Logo/final.psd "
            "attempts=2 lastError=boom\n");
  EXPECT_EQ(err,
            "[queue] start type=download itemId=item_a parentItemId= targetPath= attempts=0 lastError=\n"
            "[queue] success type=download itemId=item_a parentItemId=p targetPath=" +
                log_path_label("Projects/Logo/final.psd") + " attempts=2 lastError=boom\n");
}

}  // namespace
}  // namespace kelvo::cloud_files
