// The checks every entry type makes before it touches the network, the judging of an
// entry's paths, the staged copy's removal and the error classifiers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files/entry_dispatch.h"
#include "cloud_files/queue_drain.h"
#include "cloud_files/queue_test_support.h"

namespace kelvo::cloud_files {
namespace {

using testing::QueueRoots;
using testing::queue_entry;

constexpr const char* kDispatchDrive = "drive_webdav_1";

struct Called {
  int times = 0;
  DriveAccess access;
  // The lambda holds this, so the Called has to outlive the call that runs it. A temporary is
  // enough where the work runs within the same full expression.
  EntryWork work() {
    return [this](const QueueEnv&, const DriveAccess& a, const QueueEntry&) -> QueueOutcome {
      ++times;
      access = a;
      return std::optional<std::string>("done");
    };
  }
};

// Drops the value of a success, so "ok" does not tell whether the work ran; the call count does.
std::string outcome_text(const QueueOutcome& o) { return o.ok() ? "ok" : o.error().message; }

TEST(EntryDispatch, TheDriveAccessChecksInOrder) {
  QueueRoots roots;
  Drive good = testing::queue_webdav_drive(kDispatchDrive, "D");
  // Mixed case on purpose: the rows that expect "ok" need the type compared without regard to
  // case.
  good.type = "WebDAV";
  // Without a mount point the access given to the work falls back to "/", which is checked below.
  good.mount_point.reset();
  Drive local = good;
  local.type = "local";
  Drive no_server = good;
  no_server.server_url.reset();
  Drive no_user = good;
  no_user.username.reset();
  // The drives below are copies with the same id, so this one password serves them and only the
  // changed field decides the result.
  ASSERT_TRUE(drive_password_set(*roots.credentials, kDispatchDrive, "pw").ok());
  QueueEntry modify = queue_entry("modify", kDispatchDrive, "item_a");
  modify.target_path = "a.psd";
  QueueEntry modify_no_target = queue_entry("modify", kDispatchDrive, "item_a");
  struct Case {
    Drive drive;
    QueueEntry entry;
    std::string expected;
  };
  // A drive of the wrong type gives an error named after the entry for modify, create and delete,
  // while a download gives plain not_webdav.
  const Case cases[] = {
      {good, modify, "ok"},
      {good, queue_entry("download", kDispatchDrive, "item_a"), "ok"},
      {local, modify, "modify_webdav_only"},
      {local, queue_entry("create", kDispatchDrive, "i"), "create_webdav_only"},
      {local, queue_entry("delete", kDispatchDrive, "i"), "delete_webdav_only"},
      {local, queue_entry("download", kDispatchDrive, "i"), "not_webdav"},
      {local, queue_entry("warmup", kDispatchDrive, "i"), "ok"},  // a warmup checks nothing itself
      {good, modify_no_target, "missing_target_path"},
      {no_server, modify, "invalid_server_url"},
      {no_user, modify, "auth_failed"},
  };
  for (const Case& c : cases) {
    Called called;
    const QueueOutcome o = queue_process_entry(roots.env, {c.drive}, c.entry, called.work());
    EXPECT_EQ(outcome_text(o), c.expected) << c.entry.type << " on " << c.drive.type;
    // A refusal has to come before the work, so the count stays 0 for it.
    EXPECT_EQ(called.times, c.expected == "ok" ? 1 : 0);
    // The warmup row reaches the work on a local drive, so its access is not held to these values.
    if (c.expected == "ok" && c.entry.type != "warmup") {
      EXPECT_EQ(called.access.mount_point, "/");
      EXPECT_EQ(called.access.password, "pw");
    }
  }
  // Before the credential store is asked: a drive without user name.
  EXPECT_EQ(outcome_text(queue_process_entry(roots.env, {}, modify)), "drive_not_found");
  // A password of three spaces is none.
  ASSERT_TRUE(roots.credentials->write(kCredentialService, std::string("drive:") + kDispatchDrive, "   ").ok());
  EXPECT_EQ(outcome_text(queue_process_entry(roots.env, {good}, modify, Called().work())), "missing_password");
  // An unknown type succeeds at once, without its work.
  Called called;
  // The drive list is empty, yet the result is not drive_not_found: the type is judged before the
  // drive is looked up.
  EXPECT_EQ(outcome_text(queue_process_entry(roots.env, {}, queue_entry("rename", kDispatchDrive, "x"), called.work())), "ok");
  EXPECT_EQ(called.times, 0);
  // Without a stand-in the type's own work runs: its request to the closed port fails.
  ASSERT_TRUE(drive_password_set(*roots.credentials, kDispatchDrive, "pw").ok());
  // The password had to be put back first, since the three spaces would end this in
  // missing_password before any request.
  auto own = queue_process_entry(roots.env, {good}, modify);
  ASSERT_FALSE(own.ok());
  EXPECT_TRUE(queue_error_is_network(own.error())) << own.error().message;
}

TEST(EntryDispatch, PathsAndIdsAreJudgedBeforeAnything) {
  QueueRoots roots;
  const Drive drive = testing::queue_webdav_drive(kDispatchDrive, "D");
  ASSERT_TRUE(drive_password_set(*roots.credentials, kDispatchDrive, "pw").ok());
  const auto staged = roots.staged() / kDispatchDrive / "item_a" / "a.psd";
  testing::put(staged, "bytes");
  const auto outside = roots.cf_root() / "elsewhere.psd";
  testing::put(outside, "keep me");
  // The link's own path lies in the staged folder but leads out of it, so a comparison of the path
  // text alone would let it through.
  std::filesystem::create_symlink(outside, roots.staged() / kDispatchDrive / "item_a" / "link.psd");

  // Empty contents leave contents_path unset, so such a case is judged by its target path alone.
  auto modify = [&](std::string contents, std::string target) {
    QueueEntry e = queue_entry("modify", kDispatchDrive, "item_a");
    if (!contents.empty()) e.contents_path = contents;
    e.target_path = target;
    return e;
  };
  struct Case {
    QueueEntry entry;
    bool ok;
  };
  QueueEntry bad_id = queue_entry("download", kDispatchDrive, "..");
  QueueEntry colon_id = queue_entry("download", kDispatchDrive, "a:b");
  // Item id and target path are well formed here, which leaves the slash in the parent id as the
  // reason for the refusal.
  QueueEntry bad_parent = queue_entry("create", kDispatchDrive, "item_a");
  bad_parent.target_path = "x";
  bad_parent.parent_item_id = "a/b";
  // The target is fine; the "." segment in the previous path is what gets refused.
  QueueEntry bad_previous = modify("", "b.psd");
  bad_previous.previous_path = "a/./b.psd";
  const Case cases[] = {
      {modify(staged.string(), "A/a.psd"), true},
      {modify("", "A\\b\\c.psd"), true},
      {modify((roots.staged() / "gone.psd").string(), "a.psd"), true},  // its absence is the work's error
      {modify(outside.string(), "a.psd"), false},
      {modify((roots.staged() / kDispatchDrive / "item_a" / "link.psd").string(), "a.psd"), false},
      {modify((roots.staged() / ".." / "elsewhere.psd").string(), "a.psd"), false},
      {modify("relative/a.psd", "a.psd"), false},
      {modify("", "a/../b"), false},
      {modify("", "a//b"), false},
      {modify("", "/a"), false},
      {modify("", "a/b\x01"), false},
      {bad_previous, false},
      {bad_id, false},
      {colon_id, false},
      {bad_parent, false},
  };
  for (const Case& c : cases) {
    Called called;
    const QueueOutcome o = queue_process_entry(roots.env, {drive}, c.entry, called.work());
    EXPECT_EQ(outcome_text(o), c.ok ? "ok" : "invalid_path")
        << c.entry.item_id << " " << c.entry.contents_path.value_or("") << " " << c.entry.target_path.value_or("");
  }

  // The drain drops a breach at once, deleting nothing.
  roots.register_drives({drive});
  // One entry breaks the rule with its contents path, the other with its target path. queue_drain
  // is given no drive list, so the drive was registered above.
  roots.write_pending({modify(outside.string(), "a.psd"), modify("", "a/../b")});
  DrainRequest request;
  Called called;
  request.work_for_testing = called.work();
  ASSERT_TRUE(queue_drain(roots.env, request).ok());
  EXPECT_TRUE(roots.read_pending().empty());
  EXPECT_EQ(called.times, 0);
  EXPECT_EQ(testing::slurp(outside), "keep me");
  // With the entries gone from the list, the trace is where the reason can still be read.
  EXPECT_NE(testing::slurp(roots.trace()).find("err=invalid_path"), std::string::npos);
}

TEST(EntryDispatch, OnlyAStagedCopyIsEverRemoved) {
  QueueRoots roots;
  const auto staged = roots.staged() / kDispatchDrive / "item_a" / "a.psd";
  testing::put(staged, "bytes");
  const auto outside = roots.cf_root() / "elsewhere.psd";
  testing::put(outside, "keep me");
  QueueEntry e = queue_entry("modify", kDispatchDrive, "item_a");
  e.contents_path = outside.string();
  queue_remove_staged_copy(roots.env, e);
  EXPECT_TRUE(std::filesystem::exists(outside));
  // Starts in the staged folder, but the two ".." climb from the drive's folder to the parent of
  // the staged folder. A plain prefix test would take it for a staged copy.
  e.contents_path = (roots.staged() / kDispatchDrive / ".." / ".." / "elsewhere.psd").string();
  queue_remove_staged_copy(roots.env, e);
  EXPECT_TRUE(std::filesystem::exists(outside));
  e.contents_path = staged.string();
  queue_remove_staged_copy(roots.env, e);
  // Shows that the two calls before spared the outside file because of its path, and not because
  // nothing is ever removed.
  EXPECT_FALSE(std::filesystem::exists(staged));
  queue_remove_staged_copy(roots.env, e);  // gone already: nothing happens
}

TEST(EntryDispatch, RemoteParentPath) {
  EXPECT_EQ(queue_remote_parent_path("a/b/c.psd"), "a/b");
  // A slash at the end does not count as a level: "a/b/c/" has the same parent as "a/b/c".
  EXPECT_EQ(queue_remote_parent_path("a/b/c/"), "a/b");
  // A file directly under the root has the empty parent, with or without the leading slash.
  EXPECT_EQ(queue_remote_parent_path("/c.psd"), "");
  EXPECT_EQ(queue_remote_parent_path("c.psd"), "");
  EXPECT_EQ(queue_remote_parent_path(""), "");
}

TEST(EntryDispatch, Classifiers) {
  using K = IoErrorKind;
  auto e = [](K kind, std::string text) { return IoError::with_message(kind, std::move(text)); };
  EXPECT_TRUE(queue_error_is_not_found(e(K::not_found, "x")));
  EXPECT_TRUE(queue_error_is_not_found(e(K::other, "item_not_in_items")));
  // The message has to match as a whole; a longer text that begins with it is another error.
  EXPECT_FALSE(queue_error_is_not_found(e(K::other, "item_not_in_items_x")));
  EXPECT_TRUE(queue_error_is_conflict(e(K::already_exists, "conflict")));
  // The word alone is not enough, the kind has to be already_exists as well.
  EXPECT_FALSE(queue_error_is_conflict(e(K::other, "conflict")));
  // The text is compared without regard to case, and it counts even though the kind is other.
  EXPECT_TRUE(queue_error_is_network(e(K::other, "Connection_Failed")));
  EXPECT_TRUE(queue_error_is_network(e(K::timed_out, "x")));
  EXPECT_TRUE(queue_error_is_network(e(K::other, "TLS handshake")));
  // The kind not_found outweighs a text that would otherwise mean a network error.
  EXPECT_FALSE(queue_error_is_network(e(K::not_found, "connection_failed")));
}

}  // namespace
}  // namespace kelvo::cloud_files
