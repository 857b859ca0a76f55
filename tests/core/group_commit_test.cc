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
    GroupCommit::Defers defers;
    Durability expected;
  };
  using Defers = GroupCommit::Defers;
  const Case cases[] = {
      {"no group", false, false, Defers::bytes_and_names, Durability::now},
      {"a group not turned on", true, false, Defers::bytes_and_names, Durability::now},
      {"an active group", true, true, Defers::bytes_and_names, Durability::by_group_sync},
      {"an active group of names only", true, true, Defers::names_only, Durability::name_by_group_sync},
      {"a group of names only not turned on", true, false, Defers::names_only, Durability::now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.root = folder.path();
    auto group = std::make_shared<GroupCommit>(c.defers);
    group->set_active(c.active);
    if (c.provided) state.services->provide<GroupCommit>(group);
    EXPECT_EQ(write_durability(state, folder.path()), c.expected);
    EXPECT_EQ(group->pending(), c.expected != Durability::now);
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

// A write whose name alone is left to the group still syncs its bytes before it takes
// the name: a failing sync fails it and the target keeps its old content whole.
TEST(GroupCommit, AWriteLeavingOnlyItsNameToTheGroupSyncsItsBytesFirst) {
  testing::TempFolder folder;
  const fs::path target = folder.path() / "state" / "history.json";
  ASSERT_TRUE(write_file_atomic_at(target, "old", Durability::now).ok());
  set_atomic_write_fault_for_testing(AtomicWriteFault::sync_error);
  const IoStatus failed = write_file_atomic_at(target, "the new content", Durability::name_by_group_sync);
  const IoStatus left_to_group = write_file_atomic_at(folder.path() / "other.json", "x", Durability::by_group_sync);
  set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(left_to_group.ok());
  auto read = read_file_capped_at(target);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "old");

  ASSERT_TRUE(write_file_atomic_at(target, "the new content", Durability::name_by_group_sync).ok());
  GroupCommit group(GroupCommit::Defers::names_only);
  group.set_active(true);
  group.note_written(target.parent_path());
  group.note_written(folder.path() / "gone since");
  EXPECT_TRUE(group.pending());
  EXPECT_TRUE(group.sync().ok());
  EXPECT_FALSE(group.pending());
  read = read_file_capped_at(target);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "the new content");
}

}  // namespace
}  // namespace kelvo
