/*
 * Checks how team_collab_lock decides between acquiring a file lock with a POST and peeking at it
 * with a GET, and how the list and release commands treat their arguments. A manual clock sets the
 * moment of a lookup, so the thirty-second window is tested to the millisecond without waiting.
 * The requests recorded by stand_in_ show which choice was made, as the returned status alone
 * would not.
 */
#include <gtest/gtest.h>

#include <string>

#include "collab/collab_fixture.h"
#include "collab/team_locks.h"
#include "collab/team_operations.h"
#include "support/manual_clock.h"

namespace kelvo::testing {
namespace {

using namespace collab;

class TeamLocksTest : public CollabTest {
 protected:
  // The clock has to be swapped in before the first lookup, since the window is measured on it.
  TeamLocksTest() { state_->services->clock = clock_; }

  // Looks up the lock at kStart plus ms. The offset is absolute and does not add to the previous
  // call, so 0, 29999 and 30000 are three points on one timeline.
  std::optional<TeamFileLockStatus> lock_at(int64_t ms, const std::string& stable_id = "sf-1") {
    clock_->set_wall_ms(kStart + ms);
    history::OpenContext context;
    context.stable_file_id = stable_id;
    return team_collab_lock(*state_, &context);
  }
  // The lock calls sent, "POST" for an acquire and "GET" for a peek.
  std::vector<std::string> lock_calls() const {
    std::vector<std::string> out;
    for (const auto& r : stand_in_.requests())
      if (r.path == "/v1/cloud-history/file-locks") out.push_back(r.method);
    return out;
  }

  static constexpr int64_t kStart = 1'766'000'000'000;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
};

TEST_F(TeamLocksTest, AcquiresAtMostOncePerThirtySecondsAndPeeksBetween) {
  auto first = lock_at(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(team_file_lock_status_to_json(*first),
            R"({"stableFileId":"sf-1","holderUserId":"user-self","holderIsSelf":true,)"
            R"("expiresAt":"2026-01-02T03:09:05Z","projectId":"proj-1"})");
  // One millisecond short of the window, so this lookup peeks; the next one, at exactly 30000,
  // acquires again.
  ASSERT_TRUE(lock_at(29999));
  ASSERT_TRUE(lock_at(30000));
  EXPECT_EQ(lock_calls(), (std::vector<std::string>{"POST", "GET", "POST"}));
  EXPECT_EQ(stand_in_.requests().front().body, R"({"stableFileId":"sf-1"})");
}

TEST_F(TeamLocksTest, ARefusalIsRepeatedInsideTheWindowWithTheOtherHolder) {
  stand_in_.set_lock_holder("user-other");
  auto refused = lock_at(0);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->holder_is_self);
  EXPECT_EQ(refused->holder_user_id, "user-other");
  // A refused acquire opens the window just as a granted one does. Ten seconds in, no second POST
  // is sent and the other holder is still reported.
  auto later = lock_at(10000);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->holder_is_self);
  EXPECT_EQ(later->holder_user_id, "user-other");
  EXPECT_EQ(lock_calls(), (std::vector<std::string>{"POST", "GET", "GET"}));
  // Freeing the lock is not enough by itself; the next acquire comes when the window ends at
  // 30000, and that one is granted.
  stand_in_.set_lock_holder(std::nullopt);
  auto after = lock_at(30000);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->holder_is_self);
}

TEST_F(TeamLocksTest, AServerErrorGivesNothingAndTheNextCallAcquiresAtOnce) {
  bool fail = true;
  // Fails acquires while the flag is set and leaves peeks alone. The flag is captured by
  // reference, so clearing it below takes effect at once.
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (!fail || req.method != "POST" || req.path != "/v1/cloud-history/file-locks") return false;
    res.status = 500;
    return true;
  });
  EXPECT_FALSE(lock_at(0));
  fail = false;
  // A server error, unlike a refusal, does not open the window: one millisecond later the lookup
  // sends a POST again instead of a GET.
  EXPECT_TRUE(lock_at(1));
  EXPECT_EQ(lock_calls(), (std::vector<std::string>{"POST", "POST"}));
}

TEST_F(TeamLocksTest, NoContextOrABlankIdSendsNothing) {
  EXPECT_FALSE(team_collab_lock(*state_, nullptr));
  // An id of blanks counts as no id and is refused before a request is made.
  EXPECT_FALSE(lock_at(0, "   "));
  EXPECT_TRUE(lock_calls().empty());
}

TEST_F(TeamLocksTest, AGrantedLockThatIsNullHoldsOnlyTheId) {
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/file-locks") return false;
    // One handler serves both cases: a grant without lock details for the POST, and a lock object
    // lacking the expected fields for the GET.
    res.set_content(req.method == "POST" ? R"({"lock":null})" : R"({"lock":{"broken":true}})", "application/json");
    return true;
  });
  auto granted = lock_at(0);
  ASSERT_TRUE(granted);
  // The grant itself is enough to say that the holder is self, although the holder's id is unknown
  // and stays null.
  EXPECT_EQ(team_file_lock_status_to_json(*granted),
            R"({"stableFileId":"sf-1","holderUserId":null,"holderIsSelf":true,"expiresAt":null,"projectId":null})");
  // A lock that cannot be read yields no status rather than a half-filled one.
  EXPECT_FALSE(team_collab_lock_peek(*state_, "sf-1"));
}

TEST_F(TeamLocksTest, PeeksEncodeTheIdAndReadTheLock) {
  auto peeked = team_collab_lock_peek(*state_, "a/b&c");
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->stable_file_id, "a/b&c");
  // Unencoded, the ampersand would end the query value after "a/b". The returned status keeps the
  // plain id.
  EXPECT_EQ(stand_in_.requests().back().target, "/v1/cloud-history/file-locks?stableFileId=a%2Fb%26c");
}

TEST_F(TeamLocksTest, TheLockCommandsListAndRelease) {
  auto locks = team_collab_list_locks(*state_, "proj-1");
  ASSERT_TRUE(locks.ok()) << locks.error();
  EXPECT_EQ(team_collab_locks_to_json(*locks),
            R"([{"tenantId":null,"projectId":"proj-1","stableFileId":"sf-1","holderUserId":"user-2",)"
            R"("acquiredAt":null,"heartbeatAt":null,"expiresAt":"2026-01-02T03:09:05Z"}])");
  // The blanks around the id are trimmed before it goes into the body.
  auto released = team_collab_release_lock(*state_, " sf-1 ");
  ASSERT_TRUE(released.ok()) << released.error();
  EXPECT_TRUE(*released);  // the answer has no "released"
  EXPECT_EQ(stand_in_.requests().back().body, R"({"stableFileId":"sf-1"})");
  auto forced = team_collab_force_release_lock(*state_, "proj-1", "sf-1");
  ASSERT_TRUE(forced.ok()) << forced.error();
  EXPECT_TRUE(*forced);
  // Both calls below must fail on their arguments alone, an empty project id and one of 81 bytes,
  // so the request count may not move.
  const size_t sent = stand_in_.requests().size();
  EXPECT_EQ(team_collab_force_release_lock(*state_, "", "sf-1").error(), "invalid_input");
  EXPECT_EQ(team_collab_list_locks(*state_, std::string(81, 'p')).error(), "invalid_input");
  EXPECT_EQ(stand_in_.requests().size(), sent);
}

}  // namespace
}  // namespace kelvo::testing
