// The branch commands through the real dispatcher, on versions made by real captures:
// ids as requested and sanitised, the default branch, the fallback of a deleted
// branch, title and note, and the open-version context that follows a switch.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "history/opened_copies/open_context.h"
#include "history_commands/history_edits_fixture.h"

namespace kelvo {
namespace {

using testing::HistoryEditsTest;

// Drives the branch commands by name and checks three things after them: the reply, the stored
// history and the recorded activity. Captures land on whichever branch is active, so the order of
// create, switch and capture decides where each version belongs. The helpers read the history
// again on each call, which means the checks see what was stored and not what a reply claimed. Two
// tests also follow the open-version context, whose branch has to move along with the active one.
class BranchCommandsTest : public HistoryEditsTest {
 protected:
  // A history that names no active branch counts as being on main.
  std::string active_of(const std::string& file) { return history_of(file).active_branch_id.value_or("main"); }
  // An empty result covers both an unknown version and a version without a branch id.
  std::string branch_of(const std::string& file, const std::string& version_id) {
    const auto v = version_in(history_of(file), version_id);
    return v && v->branch_id ? *v->branch_id : "";
  }
};

TEST_F(BranchCommandsTest, RequestedIdsAreSanitisedAndTypedAndAMissingOneIsATakeOfNow) {
  const std::string base = capture("cover.psd", "base");
  struct Case {
    nlohmann::json requested;  // null: no branchId
    std::string id;  // empty: "take/" and the current Unix milliseconds
    std::string type;
  };
  // The type follows the cleaned id, not the requested one. "take/시안" loses its second part and
  // the slash, and the bare "take" left over no longer has the "take/" prefix, so it is an
  // experiment. "한글" leaves nothing at all and is treated like a missing or blank id.
  const std::vector<Case> cases = {
      {"experiment/Color Test", "experiment/Color-Test", "experiment"},
      {"take/시안", "take", "experiment"},
      {"  take/v2  ", "take/v2", "take"},
      {"-/wip/-", "wip", "experiment"},
      {nullptr, "", "take"},
      {"한글", "", "take"},
      {"  ", "", "take"},
  };
  // The generated id is compared with the system clock, not with the manual clock that other tests
  // here move.
  auto system_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (const auto& c : cases) {
    nlohmann::json call = args({{"fileName", "cover.psd"}, {"fromVersionId", base}, {"switchActive", false}});
    if (!c.requested.is_null()) call["branchId"] = c.requested;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a fresh millisecond for each take of now
    // The two readings enclose the call, so the milliseconds in a generated id must fall between
    // them, ends included.
    const int64_t before = system_ms();
    auto branch = ok("history_create_branch", call);
    const int64_t after = system_ms();
    std::string expected = c.id;
    if (c.id.empty()) {
      const std::string made = branch["branchId"];
      // Has to stop the test on failure, since the next line cuts off the five characters of
      // "take/" and parses the rest as a number.
      ASSERT_TRUE(made.starts_with("take/")) << made;
      const int64_t ms = std::stoll(made.substr(5));
      EXPECT_GE(ms, before);
      EXPECT_LE(ms, after);
      expected = made;
    }
    // Comparing the whole object also rules out extra keys such as an empty title. Head equals
    // base because a new branch has no version of its own yet.
    EXPECT_EQ(branch, nlohmann::json({{"branchId", expected},
                                      {"branchType", c.type},
                                      {"baseVersionId", base},
                                      {"headVersionId", base}}))
        << call.dump();
    auto metas = activity_of("history.branch_create");
    ASSERT_FALSE(metas.empty());
    // Newest entry first, so index 0 belongs to the branch made in this round.
    EXPECT_EQ(metas[0], nlohmann::json({{"driveId", testing::kEditsDrive},
                                        {"fileName", "cover.psd"},
                                        {"fromVersionId", base},
                                        {"branchId", expected},
                                        {"branchType", c.type}}));
  }
  EXPECT_EQ(active_of("cover.psd"), "main") << "switchActive false leaves the active branch";
}

TEST_F(BranchCommandsTest, TheDefaultBranchCannotBeCreatedAgainNorDeleted) {
  const std::string base = capture("cover.psd", "base");
  // Letter case and surrounding spaces make no difference to whether an id means the default
  // branch.
  for (const char* id : {"MAIN", "main", "  main  ", "Main"}) {
    EXPECT_EQ(rejected("history_create_branch", args({{"fileName", "cover.psd"}, {"fromVersionId", base}, {"branchId", id}})),
              "branch_exists")
        << id;
    EXPECT_EQ(rejected("history_delete_branch", args({{"fileName", "cover.psd"}, {"branchId", id}})),
              "branch_delete_main")
        << id;
  }
  // Allows for main being listed or merely implied; a second entry would mean that a refused
  // create was stored.
  EXPECT_TRUE(history_of("cover.psd").branches.size() <= 1u);
  EXPECT_TRUE(activity_of("history.branch_create").empty());
  EXPECT_TRUE(activity_of("history.branch_delete").empty());
}

TEST_F(BranchCommandsTest, ABranchIdIsMeasuredAsSentBeforeAnythingIsRead) {
  const std::string base = capture("cover.psd", "base");
  // The limit is 8192 characters: 8193 are refused, and exactly 8192 are accepted below and
  // returned unshortened.
  EXPECT_EQ(rejected("history_create_branch",
                     args({{"fileName", "cover.psd"}, {"fromVersionId", base}, {"branchId", std::string(8193, 'a')}})),
            "invalid_input");
  // Trimmed, this id would just fit, so the refusal shows that the space was counted.
  EXPECT_EQ(rejected("history_create_branch", args({{"fileName", "cover.psd"},
                                                     {"fromVersionId", base},
                                                     {"branchId", " " + std::string(8192, 'a')}})),
            "invalid_input")
      << "the untrimmed length counts";
  auto longest = ok("history_create_branch",
                    args({{"fileName", "cover.psd"}, {"fromVersionId", base}, {"branchId", std::string(8192, 'a')}}));
  EXPECT_EQ(longest["branchId"], std::string(8192, 'a'));
  EXPECT_EQ(rejected("history_create_branch", args({{"fileName", "cover.psd"}, {"fromVersionId", "ev_none"}})),
            "version_not_found");
}

TEST_F(BranchCommandsTest, DeletingABranchHandsItsVersionsAndTheActiveRoleToTheBranchOfItsBase) {
  const std::string base = capture("cover.psd", "base");
  // Without switchActive the new branch becomes active, which is why the next capture lands on
  // take/a.
  ok("history_create_branch", args({{"fileName", "cover.psd"}, {"fromVersionId", base}, {"branchId", "take/a"}}));
  const std::string on_a = capture("cover.psd", "on a");
  // take/b starts from a version on take/a, so take/a is the branch that should inherit from it.
  ok("history_create_branch", args({{"fileName", "cover.psd"}, {"fromVersionId", on_a}, {"branchId", "take/b"}}));
  const std::string on_b = capture("cover.psd", "on b");
  // Checked first, because the checks after the deletion mean little unless the version and the
  // active role really were on take/b.
  ASSERT_EQ(branch_of("cover.psd", on_b), "take/b");
  ASSERT_EQ(active_of("cover.psd"), "take/b");

  // The id is sent with spaces around it, and the trimmed form is what the reply and the activity
  // carry.
  auto deleted = ok("history_delete_branch", args({{"fileName", "cover.psd"}, {"branchId", " take/b "}}));
  EXPECT_EQ(deleted["branchId"], "take/b");
  EXPECT_EQ(deleted["baseVersionId"], on_a);
  EXPECT_EQ(branch_of("cover.psd", on_b), "take/a");
  EXPECT_EQ(active_of("cover.psd"), "take/a");
  EXPECT_TRUE(version_in(history_of("cover.psd"), on_b).has_value()) << "versions are never deleted";
  EXPECT_EQ(activity_of("history.branch_delete")[0],
            nlohmann::json({{"driveId", testing::kEditsDrive}, {"fileName", "cover.psd"}, {"branchId", "take/b"}}));

  // on_b was handed to take/a by the first deletion and now moves again, so inherited versions are
  // passed on like the branch's own.
  ok("history_delete_branch", args({{"fileName", "cover.psd"}, {"branchId", "take/a"}}));
  EXPECT_EQ(branch_of("cover.psd", on_b), "main") << "a base on main sends them to main";
  EXPECT_EQ(active_of("cover.psd"), "main");
  // A repeated deletion is an error and not a silent success.
  EXPECT_EQ(rejected("history_delete_branch", args({{"fileName", "cover.psd"}, {"branchId", "take/a"}})),
            "branch_not_found");
}

TEST_F(BranchCommandsTest, TitleAndNoteAreBothReplacedAndTheActivityKeepsThemAsSent) {
  const std::string base = capture("cover.psd", "base");
  ok("history_create_branch", args({{"fileName", "cover.psd"}, {"fromVersionId", base}, {"branchId", "take/t"}}));
  auto both = ok("history_update_branch_meta",
                 args({{"fileName", "cover.psd"}, {"branchId", "take/t"}, {"title", " Warm "}, {"note", "softer"}}));
  EXPECT_EQ(both["title"], "Warm");
  EXPECT_EQ(both["note"], "softer");
  auto title_only =
      ok("history_update_branch_meta", args({{"fileName", "cover.psd"}, {"branchId", "take/t"}, {"title", "Cool"}}));
  // The full comparison proves that the note "softer" is gone; checking the title alone would miss
  // it.
  EXPECT_EQ(title_only, nlohmann::json({{"branchId", "take/t"},
                                        {"branchType", "take"},
                                        {"baseVersionId", base},
                                        {"headVersionId", base},
                                        {"title", "Cool"}}))
      << "an absent note removes the stored one";
  // A title of blanks trims to nothing and removes the stored "Cool", just as leaving it out
  // would.
  auto blank = ok("history_update_branch_meta",
                  args({{"fileName", "cover.psd"}, {"branchId", "take/t"}, {"title", "   "}, {"note", "n"}}));
  EXPECT_FALSE(blank.contains("title"));
  // The three updates come back newest first, so index 2 is the first call. The reply had the
  // trimmed "Warm", while the activity still has the spaces.
  auto metas = activity_of("history.branch_meta_update");
  ASSERT_EQ(metas.size(), 3u);
  EXPECT_EQ(metas[2]["title"], " Warm ");
  EXPECT_EQ(metas[1]["note"], nullptr);
  EXPECT_EQ(metas[0]["title"], "   ");
  EXPECT_EQ(rejected("history_update_branch_meta",
                     args({{"fileName", "cover.psd"}, {"branchId", "take/t"}, {"title", std::string(2049, 't')}})),
            "invalid_input");
  // Even with neither title nor note to store, an unknown branch is reported.
  EXPECT_EQ(rejected("history_update_branch_meta", args({{"fileName", "cover.psd"}, {"branchId", "take/none"}})),
            "branch_not_found");
}

TEST_F(BranchCommandsTest, SwitchingMovesAFreshOpenContextOfTheFileAndClearsAStaleOne) {
  const std::string base = capture("cover.psd", "base");
  // The branch is made without switching, so the move to take/x below is the work of
  // history_set_active_branch alone.
  ok("history_create_branch",
     args({{"fileName", "cover.psd"}, {"fromVersionId", base}, {"branchId", "take/x"}, {"switchActive", false}}));
  ASSERT_TRUE(history::open_context_begin(state(), testing::kEditsDrive, "cover.psd", base, "/tmp/KELVON_cover_v1.psd").ok());

  auto active = ok("history_set_active_branch", args({{"fileName", "cover.psd"}, {"branchId", "take/x"}}));
  EXPECT_EQ(active["branchId"], "take/x");
  EXPECT_EQ(active_of("cover.psd"), "take/x");
  auto context = history::open_context_load(state());
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->branch_id, "take/x");
  // A switch changes the branch in the context but not the version the copy was opened from.
  EXPECT_EQ(context->opened_from_version_id, base);

  // The reply carries the resolved id "main", and the activity keeps the capital letter.
  auto main = ok("history_set_active_branch", args({{"fileName", "cover.psd"}, {"branchId", "  Main "}}));
  EXPECT_EQ(main["branchId"], "main");
  EXPECT_EQ(active_of("cover.psd"), "main");
  EXPECT_EQ(activity_of("history.branch_switch")[0]["branchId"], "Main") << "the trimmed argument as sent";

  // Eight hours are 28,800,000 ms, and the extra millisecond takes the context just past that age.
  // The switch itself still goes through.
  clock_->set_wall_ms(wall_ms_ + 8 * 3'600'000 + 1);
  ok("history_set_active_branch", args({{"fileName", "cover.psd"}, {"branchId", "take/x"}}));
  EXPECT_FALSE(history::open_context_load(state()).ok()) << "an 8 h 1 ms old context is cleared";
}

TEST_F(BranchCommandsTest, CreatingWithTheSwitchMakesTheBranchActiveAndMovesTheContext) {
  const std::string base = capture("cover.psd", "base");
  ASSERT_TRUE(history::open_context_begin(state(), testing::kEditsDrive, "cover.psd", base, "/tmp/KELVON_cover.psd").ok());
  // An explicit null counts like true here. The second round starts with take/null active and in
  // the context, so its checks cannot pass on what the first round left behind.
  for (const nlohmann::json& flag : {nlohmann::json(nullptr), nlohmann::json(true)}) {
    const std::string id = flag.is_null() ? "take/null" : "take/true";
    ok("history_create_branch",
       args({{"fileName", "cover.psd"}, {"fromVersionId", base}, {"branchId", id}, {"switchActive", flag}}));
    EXPECT_EQ(active_of("cover.psd"), id);
    auto context = history::open_context_load(state());
    ASSERT_TRUE(context.ok());
    EXPECT_EQ(context->branch_id, id);
  }
}

}  // namespace
}  // namespace kelvo
