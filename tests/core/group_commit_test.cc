// Writes whose sync is left to a group: who gets to leave it (only writers under an
// active group), that the group then owes a sync, and that such a write still replaces
// its target whole, leaving nothing else in the folder.
#include "core/group_commit.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

TEST(GroupCommit, OnlyWritersUnderAnActiveGroupLeaveTheirSyncAndTheGroupOwesIt) {
  testing::TempFolder folder;
  struct Case {
    const char* name;
    bool provided;
    bool active;
    Durability expected;
  };
  const Case cases[] = {
      {"no group", false, false, Durability::now},
      {"a group not turned on", true, false, Durability::now},
      {"an active group", true, true, Durability::by_group_sync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.root = folder.path();
    auto group = std::make_shared<GroupCommit>();
    group->set_active(c.active);
    if (c.provided) state.services->provide<GroupCommit>(group);
    EXPECT_EQ(write_durability(state, folder.path()), c.expected);
    EXPECT_EQ(group->pending(), c.expected == Durability::by_group_sync);
    EXPECT_TRUE(group->sync().ok());
    EXPECT_FALSE(group->pending());
  }
}

TEST(GroupCommit, AWriteLeftToTheGroupReplacesItsTargetWholeAndLeavesNothingBeside) {
  testing::TempFolder folder;
  const fs::path target = folder.path() / "state" / "history.json";
  ASSERT_TRUE(write_file_atomic_at(target, "old", Durability::by_group_sync).ok());
  ASSERT_TRUE(write_file_atomic_at(target, "the new content", Durability::by_group_sync).ok());
  GroupCommit group;
  group.set_active(true);
  group.note_written(target.parent_path());
  ASSERT_TRUE(group.sync().ok());
  auto read = read_file_capped_at(target);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "the new content");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kelvo
