// Checkpoints of different content taken within one second, on a scripted clock, as
// the timeline lists them and as a command that takes their ids finds them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "history_commands/backup_commands_fixture.h"
#include "support/scripted_clock.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

class CheckpointListingTest : public testing::BackupCommandsTest {
 protected:
  // The test and the services share one clock object, so clock_->advance() moves the time the
  // commands record with.
  CheckpointListingTest() { env_.state->services->clock = clock_; }

  // Keeps the order of the array, so comparing the result with a list of ids checks the sorting as
  // well as the members.
  std::vector<std::string> listed_ids(const nlohmann::json& versions) {
    std::vector<std::string> ids;
    for (const auto& v : versions) ids.push_back(v["id"]);
    return ids;
  }

  std::shared_ptr<testing::ScriptedClock> clock_ = std::make_shared<testing::ScriptedClock>();
};

TEST_F(CheckpointListingTest, ThreeContentsWithinOneSecondAreAllListedAndFound) {
  struct Case {
    const char* name;
    const char* reason;  // "command": the user's checkpoint command
  };
  const Case cases[] = {{"the user's checkpoints", "command"}, {"saves", "saved"}, {"automatic saves", "auto_saved"}};
  write_drives({local_drive("drive_a")});
  int file_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pre-increment gives brief1.md, brief2.md and brief3.md, so no case adds to another's
    // history and the total of 3 below holds in every round.
    const std::string name = "notes/brief" + std::to_string(++file_number) + ".md";
    const nlohmann::json file = {{"driveId", "drive_a"}, {"fileName", name}};
    std::vector<std::string> ids;  // oldest first
    for (const char* content : {"# Brief\nblue cover\n", "# Brief\nred cover\n", "# Brief\ngreen cover\n"}) {
      put_work(name, content);
      ids.push_back(std::string(c.reason) == "command" ? ok("history_create_user_checkpoint", file)["id"].get<std::string>()
                                                      : capture("drive_a", name, c.reason).id);
      // Puts the captures 300 ms apart, at 0, 300 and 600 ms from the first, so the span from
      // first to last stays under a second.
      clock_->advance(300ms);
    }
    const std::vector<std::string> newest_first = {ids[2], ids[1], ids[0]};

    EXPECT_EQ(listed_ids(ok("get_local_history", file)["history"]["versions"]), newest_first);
    nlohmann::json page = ok("list_local_history_versions_page", file);
    EXPECT_EQ(listed_ids(page["versions"]), newest_first);
    EXPECT_EQ(page["totalVersions"], 3);

    // Compares the oldest version with the newest and leaves the middle one out. The contents
    // share their heading and differ in one line, so a single change hunk from blue to green shows
    // that both ids led to their own content.
    nlohmann::json pair = file;
    pair["sourceVersionId"] = ids[0];
    pair["targetVersionId"] = ids[2];
    nlohmann::json compared = ok("history_get_text_compare_result", pair);
    ASSERT_EQ(compared["hunks"].size(), 1u) << compared;
    EXPECT_EQ(compared["hunks"][0]["kind"], "change");
    EXPECT_EQ(compared["hunks"][0]["leftText"], "blue cover");
    EXPECT_EQ(compared["hunks"][0]["rightText"], "green cover");
  }
}

}  // namespace
}  // namespace kelvo
