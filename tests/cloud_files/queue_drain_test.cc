// The drain: its order, the drop rules, the back-off, the limit, and the rewrite that
// keeps what another writer added meanwhile.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "cloud_files/queue_drain.h"
#include "cloud_files/queue_test_support.h"

namespace kelvo::cloud_files {
namespace {

using testing::QueueRoots;
using testing::queue_entry;

// The drive SetUp registers. An entry carrying another domain id counts as belonging to an unknown
// drive, which is itself a drop rule, so tests use this id unless they mean to trigger that.
constexpr const char* kDrainDrive = "drive_webdav_1";

// The entry types' work as tests script it: the items processed in order, and the
// answer for each item (success when none is set).
struct ScriptedWork {
  // Holds failed items too, since the id is pushed before the failure lookup. It therefore counts
  // tries, not successes, and it grows over several drains until a test clears it.
  std::vector<std::string> processed;
  // Keyed by item id and never used up: an item listed here fails on each try until it is erased.
  // Two entries of one item cannot get different answers this way; tests needing that pass their
  // own lambda.
  std::map<std::string, IoError> fail;

  // The returned function captures this object by pointer, so the ScriptedWork must outlive each
  // drain that uses it. A success answers with the item's own id, which the drain passes on as the
  // item of its signal.
  EntryWork work() {
    return [this](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
      processed.push_back(e.item_id);
      if (auto it = fail.find(e.item_id); it != fail.end()) return failure(it->second);
      return std::optional<std::string>(e.item_id);
    };
  }
};

// The text matters more than it looks: it becomes the entry's last_error, and drops such as
// file_too_large are expected for exactly that message.
IoError drain_error(std::string text, IoErrorKind kind = IoErrorKind::other) {
  return IoError::with_message(kind, std::move(text));
}

// Fixes the clock for the whole drain, so due times and back-offs come out the same on each run. A
// later moment is another request, as when one test drains at 1000 and then at 2000.
DrainRequest drain_at(double now) {
  DrainRequest r;
  r.now_for_testing = [now] { return now; };
  return r;
}

// Each test gets its own queue folders and its own scripted work, with one registered WebDAV
// drive. The usual course is to write the pending list, drain at a fixed time, then read back the
// list, the trace and the processed items.
class QueueDrainTest : public ::testing::Test {
 protected:
  // The blanks around the name are deliberate: the signals are expected to carry "Design", so the
  // drive's name must be trimmed on its way there.
  void SetUp() override { roots_.register_drives({testing::queue_webdav_drive(kDrainDrive, "  Design  ")}); }

  // Replaces any work the request already carries, so a test with its own lambda, or one that
  // expects the drain to fail, must call queue_drain directly. The request is a copy, which lets a
  // caller reuse its own. After a failed drain the test goes on with an empty outcome.
  DrainOutcome drain(DrainRequest request) {
    request.work_for_testing = work_.work();
    auto done = queue_drain(roots_.env, request);
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
    return done.ok() ? *done : DrainOutcome{};
  }
  std::string trace() const { return testing::slurp(roots_.trace()); }

  QueueRoots roots_;
  ScriptedWork work_;
};

TEST(QueueReschedule, AnUrgentDownloadOfAbcFailingAtOneThousand) {
  QueueEntry e = queue_entry("download", kDrainDrive, "abc");
  e.urgent = true;
  const QueueEntry kept = queue_reschedule(e, drain_error("boom"), 1000.0);
  EXPECT_EQ(kept.attempts, 1u);
  EXPECT_EQ(kept.last_error, std::optional<std::string>("boom"));
  ASSERT_TRUE(kept.next_attempt_at);
  // An urgent download's first delay is 0.5 with an empty item id, so the other 0.93 of the 1.43
  // comes from the id "abc". The jitter must stay a fixed function of the id, not a random number,
  // or this exact value cannot hold.
  EXPECT_DOUBLE_EQ(*kept.next_attempt_at, 1001.43);
}

TEST(QueueReschedule, TheBackOffSequences) {
  // The delays after the first seven failures, without the jitter (an empty item id).
  struct Case {
    std::string type;
    bool urgent;
    std::vector<double> delays;
  };
  // The plain sequence doubles from 2 and is capped, so the fifth delay is 30 and not 32. Urgent
  // downloads get three quick retries and then join that sequence at its fourth step, 16. Warmups
  // stay short for four failures and then jump to 30. Being urgent does not shorten a modify's
  // delays.
  const Case cases[] = {
      {"download", false, {2, 4, 8, 16, 30, 30, 30}},
      {"download", true, {0.5, 0.5, 0.5, 16, 30, 30, 30}},
      {"warmup", true, {0.5, 0.5, 0.5, 1.0, 30, 30, 30}},
      {"warmup", false, {1.0, 1.0, 1.0, 1.0, 30, 30, 30}},
      {"modify", true, {2, 4, 8, 16, 30, 30, 30}},
  };
  for (const Case& c : cases) {
    QueueEntry e = queue_entry(c.type, kDrainDrive, "");
    e.urgent = c.urgent;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      // The result is fed back in, so attempts builds up from one failure to the next. The time
      // stays at 100, which shows that the delay is counted from the moment of failure and not
      // from the previous due time.
      e = queue_reschedule(e, drain_error("x"), 100.0);
      EXPECT_DOUBLE_EQ(*e.next_attempt_at - 100.0, c.delays[i]) << c.type << " failure " << i + 1;
    }
  }
  QueueEntry top = queue_entry("download", kDrainDrive, "");
  // The counter stops at its maximum. Wrapping round to 0 would make an entry that has failed for
  // ages look new and restart its back-off at the shortest delay.
  top.attempts = UINT32_MAX;
  EXPECT_EQ(queue_reschedule(top, drain_error("x"), 0).attempts, UINT32_MAX);
}

TEST(QueuePriority, Classes) {
  QueueEntry urgent_download = queue_entry("download", kDrainDrive, "a");
  urgent_download.urgent = true;
  QueueEntry urgent_warmup = queue_entry("warmup", kDrainDrive, "a");
  urgent_warmup.urgent = true;
  QueueEntry write_back = queue_entry("modify", kDrainDrive, "a");
  write_back.contents_path = "/x";
  QueueEntry blank_contents = queue_entry("modify", kDrainDrive, "a");
  // A contents path of blanks counts as no contents, so this entry falls to class 5 with the
  // renames and deletions instead of class 2 with the write-backs.
  blank_contents.contents_path = "  ";
  // The lower class goes first. Urgency moves a download from 4 to 0 and a warmup from 3 to 1, so
  // a write-back, at 2, comes after urgent reads but before ordinary ones.
  EXPECT_EQ(queue_priority_class(urgent_download), 0);
  EXPECT_EQ(queue_priority_class(urgent_warmup), 1);
  EXPECT_EQ(queue_priority_class(write_back), 2);
  EXPECT_EQ(queue_priority_class(queue_entry("warmup", kDrainDrive, "a")), 3);
  EXPECT_EQ(queue_priority_class(queue_entry("download", kDrainDrive, "a")), 4);
  EXPECT_EQ(queue_priority_class(blank_contents), 5);
  EXPECT_EQ(queue_priority_class(queue_entry("delete", kDrainDrive, "a")), 5);
  EXPECT_EQ(queue_priority_class(queue_entry("rename", kDrainDrive, "a")), 5);
}

TEST_F(QueueDrainTest, TheSixDropRules) {
  QueueEntry unknown = queue_entry("download", "drive_webdav_9", "u");
  QueueEntry no_target = queue_entry("create", kDrainDrive, "t");
  QueueEntry trash = queue_entry("warmup", kDrainDrive, std::string(kTrashContainerId));
  // A vanished staging file is given up at the third attempt. The copy below has the same error
  // with attempts at 2 and must stay in the list, which pins the threshold from both sides.
  QueueEntry gone = queue_entry("modify", kDrainDrive, "g");
  gone.contents_path = "/nowhere";
  gone.target_path = "g.psd";
  gone.attempts = 3;
  gone.last_error = "open: No such file or directory (os error 2)";
  QueueEntry gone_early = gone;
  gone_early.item_id = "g2";
  gone_early.attempts = 2;
  QueueEntry odd_id = queue_entry("download", kDrainDrive, "odd");
  odd_id.attempts = 2;
  odd_id.last_error = "items_not_found";
  // The limit for an item missing from the listing is 15 attempts. The young copy has 14, so it is
  // still tried, and succeeds.
  QueueEntry stale = queue_entry("download", kDrainDrive, "item_stale");
  stale.attempts = 15;
  stale.last_error = "item_not_in_items";
  QueueEntry young = stale;
  young.item_id = "item_young";
  young.attempts = 14;
  // This entry names an unregistered drive as well, yet it must survive: the drop rules apply to
  // known entry types, and "rename" is not one (a real rename is a modify with a previous path).
  QueueEntry rename = queue_entry("rename", "drive_webdav_9", "r");
  roots_.write_pending({unknown, no_target, trash, gone, gone_early, odd_id, stale, young, rename});
  DrainRequest request = drain_at(1000);
  request.types = std::vector<std::string>{"download"};  // the drop rules hold whatever is selected
  drain(request);
  const std::string t = trace();
  for (const char* line : {
           "[queue] drop_irrecoverable type=download itemId=u err=unknown_domain_id domainId=drive_webdav_9\n",
           "[queue] drop_irrecoverable type=create itemId=t err=missing_target_path\n",
           "[queue] drop_irrecoverable type=warmup itemId=NSFileProviderTrashContainerItemIdentifier "
           "err=invalid_trash_warmup\n",
           "[queue] drop_irrecoverable type=modify itemId=g err=staging_file_gone attempts=3\n",
           "[queue] drop_irrecoverable type=download itemId=odd err=create_item_unrecoverable attempts=2\n",
           "[queue] drop_irrecoverable type=download itemId=item_stale err=item_not_in_items_stale attempts=15\n"}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n--- trace:\n" << t;
  }
  // Left: the early write-back (not a download, so not tried), the young download
  // (tried, it succeeds), the unknown type untouched.
  const auto left = roots_.read_pending();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].item_id, "g2");
  // Compares the whole entry, so an unknown type must also keep its attempts, error and due time,
  // not merely its place in the list.
  EXPECT_EQ(left[1], rename);
  EXPECT_EQ(work_.processed, std::vector<std::string>{"item_young"});
  // The space after the id keeps the search from matching longer ids that start with r.
  EXPECT_EQ(t.find("itemId=r "), std::string::npos);
}

TEST_F(QueueDrainTest, WithNoDriveEveryKnownEntryIsDropped) {
  // Replaces the drive from SetUp with an empty set, so the download's domain id is unknown and it
  // is dropped without its work being called.
  roots_.register_drives({});
  roots_.write_pending({queue_entry("download", kDrainDrive, "a"), queue_entry("rename", kDrainDrive, "b")});
  drain(drain_at(1000));
  EXPECT_EQ(roots_.read_pending(), std::vector<QueueEntry>{queue_entry("rename", kDrainDrive, "b")});
  EXPECT_TRUE(work_.processed.empty());
}

TEST_F(QueueDrainTest, AWebdavOnlyFailureDropsOnlyAtItsSecondTime) {
  QueueEntry m = queue_entry("modify", kDrainDrive, "m");
  m.target_path = "a.psd";
  roots_.write_pending({m});
  work_.fail.emplace("m", drain_error("modify_webdav_only", IoErrorKind::invalid_input));
  drain(drain_at(1000));
  auto left = roots_.read_pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].attempts, 1u);
  // Time 2000 lies well past the first back-off, so the entry is due again. The test looks at the
  // list and the trace alone and leaves open whether the work runs a second time before the drop.
  drain(drain_at(2000));
  EXPECT_TRUE(roots_.read_pending().empty());
  EXPECT_NE(trace().find("[queue] drop_irrecoverable type=modify itemId=m err=webdav_only_drive\n"), std::string::npos);
}

TEST_F(QueueDrainTest, FileTooLargeDropsAtOnce) {
  roots_.write_pending({queue_entry("download", kDrainDrive, "big")});
  // No attempts are set beforehand: one failure with this message is enough, and the entry is
  // removed instead of being rescheduled.
  work_.fail.emplace("big", drain_error("file_too_large", IoErrorKind::invalid_data));
  drain(drain_at(1000));
  EXPECT_TRUE(roots_.read_pending().empty());
  EXPECT_NE(trace().find("[queue] drop_irrecoverable type=download itemId=big domainId=drive_webdav_1 "
                         "err=file_too_large\n"),
            std::string::npos);
}

TEST_F(QueueDrainTest, TheLimitCountsSuccessesOnly) {
  std::vector<QueueEntry> five;
  for (int i = 0; i < 5; ++i) {
    QueueEntry e = queue_entry("download", kDrainDrive, "item_" + std::to_string(i));
    e.urgent = true;
    five.push_back(e);
  }
  roots_.write_pending(five);
  DrainRequest request = drain_at(1000);
  // One less than the number of entries. With four successes the fifth is left untried, which its
  // attempts of 0 show below.
  request.limit = 4;
  DrainOutcome done = drain(request);
  EXPECT_EQ(done.processed, 4u);
  ASSERT_EQ(done.signals.size(), 4u);
  // The signal joins three sources: the entry's domain id, the drive's trimmed name and the item
  // id that the work answered with.
  EXPECT_EQ(done.signals[0], (QueueSignal{kDrainDrive, "Design", std::string("item_0")}));
  ASSERT_EQ(roots_.read_pending().size(), 1u);
  EXPECT_EQ(roots_.read_pending()[0].attempts, 0u);

  roots_.write_pending(five);
  for (const QueueEntry& e : five) work_.fail.emplace(e.item_id, drain_error("boom"));
  // The first drain left four ids here. Without clearing them the count of five below would be
  // nine.
  work_.processed.clear();
  done = drain(request);
  EXPECT_EQ(done.processed, 0u);
  // Failures use up none of the limit of 4, so the drain goes on through all five entries.
  // Otherwise a few broken items at the front could keep the rest from being tried.
  EXPECT_EQ(work_.processed.size(), 5u);
  for (const QueueEntry& e : roots_.read_pending()) EXPECT_EQ(e.attempts, 1u);
}

TEST_F(QueueDrainTest, TheNewerOfTwoSameDownloadsGoesFirstAndTheOtherIsDropped) {
  QueueEntry five = queue_entry("download", kDrainDrive, "same");
  five.urgent = true;
  five.timestamp = 5;
  QueueEntry seven = five;
  seven.timestamp = 7;
  roots_.write_pending({five, seven});
  std::vector<double> seen;
  DrainRequest request = drain_at(1000);
  // Records timestamps because both entries share one item id, so the scripted work's list could
  // not tell which of them ran.
  request.work_for_testing = [&](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
    seen.push_back(e.timestamp);
    return std::optional<std::string>();
  };
  auto done = queue_drain(roots_.env, request);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(seen, std::vector<double>{7});
  // One success settles both: the entry stamped 7 is carried out, and the one stamped 5 goes from
  // the list without a try, since it asks for the same download.
  EXPECT_TRUE(roots_.read_pending().empty());
}

TEST_F(QueueDrainTest, ClassesDecideTheOrderWhateverTheTimestamps) {
  QueueEntry plain_download = queue_entry("download", kDrainDrive, "plain");
  plain_download.timestamp = 9;
  QueueEntry write_back = queue_entry("modify", kDrainDrive, "wb");
  write_back.contents_path = (roots_.staged() / "x").string();
  write_back.target_path = "x";
  write_back.timestamp = 1;
  QueueEntry warm = queue_entry("warmup", kDrainDrive, "warm");
  warm.urgent = true;
  roots_.write_pending({plain_download, write_back, warm});
  drain(drain_at(1000));
  // These are classes 1, 2 and 4. Ordering by newest timestamp would put the plain download,
  // stamped 9, ahead of the write-back, stamped 1.
  EXPECT_EQ(work_.processed, (std::vector<std::string>{"warm", "wb", "plain"}));
}

TEST_F(QueueDrainTest, AWriteBackNeverOvertakesTheItemsEarlierRename) {
  QueueEntry rename = queue_entry("modify", kDrainDrive, "item_a");
  rename.target_path = "new.psd";
  rename.previous_path = "old.psd";
  QueueEntry write_back = queue_entry("modify", kDrainDrive, "item_a");
  write_back.contents_path = (roots_.staged() / "x").string();
  write_back.target_path = "new.psd";
  QueueEntry other = queue_entry("modify", kDrainDrive, "item_b");
  other.contents_path = (roots_.staged() / "y").string();
  other.target_path = "b.psd";
  roots_.write_pending({rename, write_back, other});
  std::vector<std::string> order;
  DrainRequest request = drain_at(1000);
  request.work_for_testing = [&](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
    order.push_back(e.item_id + (e.contents_path ? ":write-back" : ":rename"));
    return std::optional<std::string>();
  };
  ASSERT_TRUE(queue_drain(roots_.env, request).ok());
  // By class alone both write-backs (2) would precede the rename (5). item_b's does, having no
  // earlier change to wait for, while item_a's waits for its own rename.
  EXPECT_EQ(order, (std::vector<std::string>{"item_b:write-back", "item_a:rename", "item_a:write-back"}));

  // A rename that fails holds the item's write-back back in the same drain.
  roots_.write_pending({rename, write_back});
  order.clear();
  request.work_for_testing = [&](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
    order.push_back(e.item_id + (e.contents_path ? ":write-back" : ":rename"));
    if (!e.contents_path) return failure(drain_error("connection_failed"));
    return std::optional<std::string>();
  };
  ASSERT_TRUE(queue_drain(roots_.env, request).ok());
  EXPECT_EQ(order, std::vector<std::string>{"item_a:rename"});
  // The failed rename is kept for a retry, and the write-back stays although it was never tried,
  // so the user's saved bytes are still queued.
  EXPECT_EQ(roots_.read_pending().size(), 2u);
}

// The order the changes were made in holds across items and kinds: a write-back never
// overtakes an earlier change at its place (its path, a folder above it), and the
// sequence decides where the file's order says otherwise.
TEST_F(QueueDrainTest, AWriteBackNeverOvertakesAnEarlierChangeAtItsPlace) {
  const auto change = [&](std::string item, std::string target, std::optional<std::string> previous,
                          bool contents, uint64_t sequence, std::string type = "modify") {
    QueueEntry e = queue_entry(std::move(type), kDrainDrive, std::move(item));
    e.target_path = std::move(target);
    e.previous_path = std::move(previous);
    // Uses e.item_id because item has been moved from by now. Adding the sequence gives two saves
    // of one item different staged paths.
    if (contents) e.contents_path = (roots_.staged() / (e.item_id + std::to_string(sequence))).string();
    e.sequence = sequence;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<QueueEntry> list;
    std::vector<std::string> order;
  };
  // Apart from the third case the entries have different item ids, so the waiting must follow from
  // paths. G/x.psd lies under the renamed folder's new name G, and x.psd is the very path deleted
  // before. H/y.psd touches neither F nor G, so there the class order applies and the save goes
  // first.
  const std::vector<Case> cases = {
      {"a folder renamed, then a save inside its new name",
       {change("folder", "G", "F", false, 1), change("x", "G/x.psd", std::nullopt, true, 2)},
       {"folder", "x"}},
      {"a file deleted, then a new file saved under its name",
       {change("old", "x.psd", std::nullopt, false, 1, "delete"), change("new", "x.psd", std::nullopt, true, 2)},
       {"old", "new"}},
      {"the file lists the save first, but the rename was made first",
       {change("a", "b.psd", std::nullopt, true, 9), change("a", "b.psd", "a.psd", false, 3)},
       {"a", "a"}},
      {"a save elsewhere still goes first",
       {change("folder", "G", "F", false, 1), change("y", "H/y.psd", std::nullopt, true, 2)},
       {"y", "folder"}},
  };
  for (const Case& c : cases) {
    roots_.write_pending(c.list);
    std::vector<std::string> order;
    std::vector<bool> with_contents;
    DrainRequest request = drain_at(1000);
    request.work_for_testing = [&](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
      order.push_back(e.item_id);
      with_contents.push_back(e.contents_path.has_value());
      return std::optional<std::string>();
    };
    ASSERT_TRUE(queue_drain(roots_.env, request).ok()) << c.what;
    EXPECT_EQ(order, c.order) << c.what;
    // Both entries of this case have the id "a", so the order of ids cannot tell them apart. The
    // flags show the rename (sequence 3) running before the save (sequence 9).
    if (std::string(c.what).starts_with("the file lists")) {
      EXPECT_EQ(with_contents, (std::vector<bool>{false, true})) << c.what;
    }
  }

  // A deletion that fails holds back the rename made over its place after it.
  roots_.write_pending({change("b", "b.psd", std::nullopt, false, 1, "delete"), change("a", "b.psd", "a.psd", false, 2)});
  std::vector<std::string> order;
  DrainRequest request = drain_at(1000);
  request.work_for_testing = [&](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
    order.push_back(e.item_id);
    if (e.type == "delete") return failure(drain_error("connection_failed"));
    return std::optional<std::string>();
  };
  ASSERT_TRUE(queue_drain(roots_.env, request).ok());
  // Neither entry carries contents, so the holding back is not special to write-backs. The rename
  // to b.psd must wait while the deletion of the old b.psd is still outstanding.
  EXPECT_EQ(order, std::vector<std::string>{"b"});
  EXPECT_EQ(roots_.read_pending().size(), 2u);
}

TEST_F(QueueDrainTest, NothingDueTracesEachWaitingEntryOncePerDueTime) {
  QueueEntry waiting = queue_entry("download", kDrainDrive, "w");
  waiting.next_attempt_at = 5000;
  QueueEntry due_now = queue_entry("download", kDrainDrive, "d");
  due_now.next_attempt_at = 1000;
  roots_.write_pending({waiting});
  // A drain with nothing due must leave the pending file alone, and an unchanged write time is the
  // evidence for that.
  const auto before = std::filesystem::last_write_time(roots_.pending());
  drain(drain_at(1000));
  drain(drain_at(1001));
  EXPECT_EQ(std::filesystem::last_write_time(roots_.pending()), before);
  const std::string t = trace();
  const std::string line = "[queue] skip_not_due type=download itemId=w parentItemId= targetPath= attempts=0 lastError=\n";
  ASSERT_NE(t.find(line), std::string::npos) << t;
  // The first and last match are the same place, so the line occurs once even though two drains,
  // at 1000 and 1001, both passed over the entry. Its due time of 5000 did not change between
  // them.
  EXPECT_EQ(t.find(line), t.rfind(line));
  // An entry whose due time is now is due.
  roots_.write_pending({due_now});
  drain(drain_at(1000));
  EXPECT_EQ(work_.processed, std::vector<std::string>{"d"});
}

TEST_F(QueueDrainTest, AnEntryAppendedByAnotherWriterMidDrainSurvives) {
  roots_.write_pending({queue_entry("download", kDrainDrive, "first")});
  DrainRequest request = drain_at(1000);
  // Runs after the drain has read the list and before it rewrites it. The rewrite must therefore
  // start from the list as it then stands and take out what was finished; writing back the loaded
  // copy would lose the late entry. A failed ASSERT in here leaves the lambda, not the test.
  request.after_load_for_testing = [&] {
    // Another process merges meanwhile: it holds the list lock, which the drain does
    // not hold while it works.
    auto lock = queue_list_lock(roots_.root());
    ASSERT_TRUE(lock.ok());
    auto list = roots_.read_pending();
    list.push_back(queue_entry("modify", kDrainDrive, "late"));
    list.back().target_path = "late.psd";
    roots_.write_pending(list);
  };
  drain(request);
  const auto left = roots_.read_pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].item_id, "late");
}

// The same rename made again later, merged while the drain carries out the first:
// another change, which stays for the next drain.
TEST_F(QueueDrainTest, TheSameRenameMadeAgainMidDrainSurvives) {
  // The two renames differ in nothing but their sequence, so this number alone can tell the drain
  // which of them it has finished.
  const auto rename = [](uint64_t sequence) {
    QueueEntry e = queue_entry("modify", kDrainDrive, "item_a");
    e.target_path = "n3.txt";
    e.previous_path = "n6.txt";
    e.sequence = sequence;
    return e;
  };
  roots_.write_pending({rename(10)});
  DrainRequest request = drain_at(1000);
  request.after_load_for_testing = [&] {
    auto lock = queue_list_lock(roots_.root());
    ASSERT_TRUE(lock.ok());
    auto list = roots_.read_pending();
    list.push_back(rename(30));
    roots_.write_pending(list);
  };
  drain(request);
  EXPECT_EQ(work_.processed, std::vector<std::string>{"item_a"});
  // Removing finished entries by item and paths would also delete the rename with sequence 30, and
  // the user's second change would be lost.
  EXPECT_EQ(roots_.read_pending(), std::vector<QueueEntry>{rename(30)});
}

TEST_F(QueueDrainTest, AFailedRewriteKeepsTheListAsItWas) {
  const std::vector<QueueEntry> two = {queue_entry("download", kDrainDrive, "a"), queue_entry("download", kDrainDrive, "b")};
  roots_.write_pending(two);
  set_atomic_write_fault_for_testing(AtomicWriteFault::write_error);
  DrainRequest request = drain_at(1000);
  // Set by hand because the fixture's drain() expects success, and here the rewrite is meant to
  // fail after the work itself has gone well.
  request.work_for_testing = work_.work();
  auto done = queue_drain(roots_.env, request);
  // Switched off before the checks, so that a failing expectation cannot leave the fault on for
  // later tests.
  set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  EXPECT_FALSE(done.ok());
  // The work succeeded, yet both entries remain and a later drain will find them again. An entry's
  // work must therefore bear being repeated.
  EXPECT_EQ(roots_.read_pending(), two);
}

TEST(DrainReport, TheLinesOfProcessQueueItem) {
  DrainOutcome o;
  EXPECT_EQ(drain_report(o), "processed=0\nsignals=");
  o.processed = 2;
  o.signals = {{"d1", "Design", std::string("item_1")}, {"d2", "드라이브", std::nullopt}};
  // Signals are joined by commas and their fields by colons. A missing item id leaves the last
  // field empty but keeps its colon, so each signal still has three fields, and the text ends
  // without a line break.
  EXPECT_EQ(drain_report(o), "processed=2\nsignals=d1:Design:item_1,d2:드라이브:");
}

}  // namespace
}  // namespace kelvo::cloud_files
