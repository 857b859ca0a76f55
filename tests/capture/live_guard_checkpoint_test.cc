// The Live Guard checkpoint entry is refused before anything is read or written.
#include "capture/record_local_version.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/app_state.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

TEST(LiveGuardCheckpoint, IsRefusedAndRecordsNothing) {
  testing::TempFolder data;
  auto state = make_app_state(data.path());
  auto result = capture::history_checkpoint_live_guard(*state, "drive_1", "a.psd", std::nullopt, std::string("x"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "live_guard_disabled");
  EXPECT_FALSE(std::filesystem::exists(data.path() / "History/local"));
}

}  // namespace
}  // namespace kelvo
