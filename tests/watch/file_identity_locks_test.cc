// The relink's locks with real threads: a pair key sharing the new name's stripe never
// makes the relink wait for itself, and a capture of the new name waits until the
// relink is done.
#include "watch/file_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "capture/record_local_version.h"
#include "history/documents/file_lock_stripes.h"
#include "watch/file_identity_fixture.h"

namespace kelvo::watch {
namespace {

using namespace std::chrono_literals;

// Runs `work` on a detached thread, so that a call that never returns fails the test
// instead of hanging it.
template <class F>
auto run_detached(F work) {
  using R = decltype(work());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return done;
}

class RelinkLocksTest : public testing::FileIdentityTest {
 protected:
  size_t stripe(const std::string& name) const { return history::history_lock_stripe_index(drive_, name); }
  // The first "old<n>.psd" that passes `fits`.
  std::string old_name_where(const std::function<bool(const std::string&)>& fits) const {
    for (int i = 0; i < 100000; ++i) {
      const std::string from = "old" + std::to_string(i) + ".psd";
      if (fits(from)) return from;
    }
    ADD_FAILURE() << "no name found";
    return "old.psd";
  }
};

TEST_F(RelinkLocksTest, APairKeyOnTheNewNamesStripeDoesNotDeadlock) {
  const std::string to = "renamed.psd";
  const std::string from = old_name_where([&](const std::string& f) {
    return stripe(file_identity_pair_key(f, to)) == stripe(to);
  });
  write_doc(from, {stored_version(from, "ev_1", 100), stored_version(from, "ev_2", 200)});
  put_work_file(to);

  auto done = run_detached([state = state_, drive = drive_, from, to] { return file_identity_apply(*state, drive, from, to); });

  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the relink waits for a stripe it holds";
  auto result = done.get();
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->applied);
  EXPECT_EQ(result->versions_after, 2u);
}

TEST_F(RelinkLocksTest, BothNamesOnOneStripeOpenTheirHistoriesWithoutWaitingForThemselves) {
  // The merge opens a handle for each name on the set the relink holds: on one stripe,
  // neither may take it again.
  const std::string to = "target.psd";
  const std::string from = old_name_where([&](const std::string& f) { return stripe(f) == stripe(to); });
  write_doc(from, {stored_version(from, "ev_1", 100)});
  write_doc(to, {stored_version(to, "ev_2", 200)});

  auto done = run_detached([state = state_, drive = drive_, from, to] { return file_identity_apply(*state, drive, from, to); });

  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the relink waits for a stripe it holds";
  auto result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(result->applied);
  EXPECT_EQ(result->versions_after, 2u);
  EXPECT_EQ(ids_of(doc_of(to)), (std::vector<std::string>{"ev_2", "ev_1"}));  // newest first
  EXPECT_FALSE(has_doc(from));
}

TEST_F(RelinkLocksTest, ACaptureOfTheNewNameWaitsForTheRelinkAndLosesNothing) {
  const std::string to = "poster.psd";
  // The pair's stripe comes first, so a relink waiting for it holds the history
  // index lock and no stripe of a file.
  const std::string from = old_name_where([&](const std::string& f) {
    const size_t pair = stripe(file_identity_pair_key(f, to));
    return pair < stripe(f) && pair < stripe(to);
  });
  write_doc(from, {stored_version(from, "ev_1", 100), stored_version(from, "ev_2", 200)});
  history::HistoryIndex index = history::history_index_default(1);
  index.recent = {recent_item("ev_1", from), recent_item("ev_2", from)};
  write_index(index);
  put_work_file(to, "new pixels");

  auto pair_stripe = history::history_file_lock(root(), drive_, file_identity_pair_key(from, to));
  ASSERT_TRUE(pair_stripe);
  auto relinked = run_detached([state = state_, drive = drive_, from, to] {
    return file_identity_apply(*state, drive, from, to);
  });
  std::this_thread::sleep_for(200ms);  // the relink now holds the index lock
  auto captured = run_detached([state = state_, drive = drive_, to, file = work_.path() / to] {
    capture::RecordVersionRequest request;
    request.drive_id = drive;
    request.file_name = to;
    request.reason = "saved";
    request.source_path = file;
    return capture::record_local_version(*state, request);
  });

  EXPECT_EQ(captured.wait_for(300ms), std::future_status::timeout) << "the capture ran inside the relink";
  EXPECT_EQ(relinked.wait_for(0ms), std::future_status::timeout);
  pair_stripe.release();

  ASSERT_EQ(relinked.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(captured.wait_for(20s), std::future_status::ready);
  auto result = relinked.get();
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->applied);
  auto recorded = captured.get();
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  const auto doc = doc_of(to);
  ASSERT_EQ(doc.versions.size(), 3u);  // newest first
  EXPECT_EQ(doc.versions[0].id, recorded->item.id);
  EXPECT_EQ(doc.versions[1].id, "ev_2");
  EXPECT_EQ(doc.versions[2].id, "ev_1");
  const auto after = stored_index();
  ASSERT_EQ(after.recent.size(), 3u);
  for (const auto& item : after.recent) EXPECT_EQ(item.file_name, to) << item.id;
}

}  // namespace
}  // namespace kelvo::watch
