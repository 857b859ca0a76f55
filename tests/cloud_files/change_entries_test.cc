// Creations, deletions and write-backs against a WebDAV drive on Apache.
#include <string>

#include <gtest/gtest.h>

#include "cloud_files/write_back.h"
#include "put_body_proxy.h"
#include "queue_entries_support.h"

namespace kelvo::cloud_files {
namespace {

using Changes = QueueEntriesTest;

QueueEntry change(std::string type, std::string drive, std::string target) {
  QueueEntry e = entry_of(std::move(type), std::move(drive), "item_00000000000000c1");
  e.target_path = std::move(target);
  return e;
}

TEST_F(Changes, AFolderIsCreatedWithTheFoldersAboveIt) {
  const std::string drive = mount();
  QueueEntry e = change("create", drive, "a/b/c");
  e.is_dir = true;
  auto done = run(e);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(*done, std::optional<std::string>(std::string(webdav::kRootContainerId)));
  EXPECT_TRUE(std::filesystem::is_directory(server_->dav_folder() / folder_ / "a" / "b" / "c"));
  for (const char* made : {"a", "a/b", "a/b/c"}) {
    EXPECT_NE(access("MKCOL", made).find(" HTTP/1.1|201|"), std::string::npos) << access("MKCOL", made);
  }
  // Created again: the folder is there (405), which is success.
  EXPECT_TRUE(run(e).ok());
}

TEST_F(Changes, AFileIsCreatedFromItsStagedCopyAndRecorded) {
  const std::string drive = mount();
  QueueEntry e = change("create", drive, "x/y/report.psd");
  e.contents_path = staged(drive, "report.psd", "new report");
  ASSERT_TRUE(run(e).ok());
  EXPECT_EQ(remote("x/y/report.psd"), "new report");
  EXPECT_NE(access("PUT", "x/y/report.psd").find("|*|"), std::string::npos) << "If-None-Match: *";
  for (const char* made : {"x", "x/y"}) EXPECT_NE(access("MKCOL", made).find(" HTTP/1.1|"), std::string::npos);
  EXPECT_EQ(reasons(drive, "x/y/report.psd"), std::vector<std::string>{"saved"});
  EXPECT_FALSE(std::filesystem::exists(*e.contents_path));
}

TEST_F(Changes, AFileCreatedOverAnExistingOneIsAConflictAndTheServersFileStays) {
  put_remote("taken.psd", "the server's own");
  const std::string drive = mount();
  QueueEntry e = change("create", drive, "taken.psd");
  e.contents_path = staged(drive, "taken.psd", "mine");
  auto done = run(e);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "conflict");
  EXPECT_EQ(remote("taken.psd"), "the server's own");
  EXPECT_TRUE(std::filesystem::exists(*e.contents_path)) << "the staged copy stays for the retry";
  EXPECT_TRUE(reasons(drive, "taken.psd").empty());
}

TEST_F(Changes, DeletingWhatIsGoneSucceedsAndAStaleEtagIsAConflict) {
  put_remote("old.psd", "old");
  const std::string drive = mount();
  EXPECT_TRUE(run(change("delete", drive, "never-there.psd")).ok());
  QueueEntry stale = change("delete", drive, "old.psd");
  stale.expected_etag = "\"not-the-etag\"";
  auto refused = run(stale);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "conflict");
  EXPECT_TRUE(remote_exists("old.psd"));
  QueueEntry current = change("delete", drive, "old.psd");
  current.expected_etag = etag("old.psd");
  ASSERT_TRUE(run(current).ok());
  EXPECT_FALSE(remote_exists("old.psd"));
}

// A deletion refused 412 (the server's copy has another ETag than the one expected)
// whose file then goes, before its copy can be fetched and judged: the file is gone as
// the deletion asked, and the entry is done.
TEST_F(Changes, ADeletionRefusedWhoseFileThenGoesIsDone) {
  put_remote("Passing.psd", "someone else's");
  const std::string drive = mount();
  const std::string url = server_->dav_url();  // http://127.0.0.1:<port>/dav/
  PutBodyProxy proxy(std::stoi(url.substr(url.rfind(':') + 1)));
  ASSERT_NE(proxy.port(), 0);
  ASSERT_TRUE(update_drive_server(drive, proxy.dav_url()));
  proxy.before_answer_to("DELETE", [&] { std::filesystem::remove(server_->dav_folder() / folder_ / "Passing.psd"); });
  QueueEntry removal = change("delete", drive, "Passing.psd");
  removal.item_id = item_of(drive, "Passing.psd");
  removal.expected_etag = "\"stale\"";
  auto done = run(removal);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_FALSE(remote_exists("Passing.psd"));
  // Refused, then the copy asked for was gone.
  const std::string deletion = access("DELETE", "Passing.psd");
  EXPECT_NE(deletion.find("HTTP/1.1|412|"), std::string::npos) << deletion;
  const std::string fetch = access("GET", "Passing.psd");
  EXPECT_NE(fetch.find("HTTP/1.1|404|"), std::string::npos) << fetch;
}

TEST_F(Changes, AWriteBackIsPutWithItsEtagAndRecordedSaved) {
  put_remote("Poster.psd", "as hydrated");
  const std::string drive = mount();
  QueueEntry e = change("modify", drive, "Poster.psd");
  e.item_id = item_of(drive, "Poster.psd");
  e.expected_etag = etag("Poster.psd");
  e.contents_path = staged(drive, "Poster.psd", "the user's save");
  auto done = run(e);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(remote("Poster.psd"), "the user's save");
  // The log writes the ETag's quotes escaped; its inner text is what counts.
  std::string inner = *e.expected_etag;
  std::erase(inner, '"');
  const std::string put = access("PUT", "Poster.psd");
  EXPECT_NE(put.find(inner), std::string::npos) << put;
  EXPECT_EQ(reasons(drive, "Poster.psd"), std::vector<std::string>{"saved"});
  EXPECT_FALSE(std::filesystem::exists(*e.contents_path));
}

TEST_F(Changes, AServerChangeSinceHydrationIsKeptBeforeTheUsersCopyReplacesIt) {
  put_remote("Shared.psd", "as hydrated");
  const std::string drive = mount();
  const std::optional<std::string> hydrated = etag("Shared.psd");
  put_remote("Shared.psd", "a colleague's change");
  ASSERT_NE(etag("Shared.psd"), hydrated);
  QueueEntry e = change("modify", drive, "Shared.psd");
  e.item_id = item_of(drive, "Shared.psd");
  e.expected_etag = hydrated;
  e.contents_path = staged(drive, "Shared.psd", "the user's save");
  auto done = run(e);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(remote("Shared.psd"), "the user's save");
  // Newest first: the user's copy, over the colleague's kept before it.
  EXPECT_EQ(reasons(drive, "Shared.psd"), (std::vector<std::string>{"saved", "conflict_saved"}));
  auto doc = history::local_history_get(*env_.state, drive, "Shared.psd", {});
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->versions.size(), 2u);
  EXPECT_EQ(doc->versions.back().size_bytes, std::string("a colleague's change").size());
  EXPECT_EQ(doc->versions.front().size_bytes, std::string("the user's save").size());
}

// Two saves of one file in quick succession: the second expects the ETag the file was
// hydrated with, from before the first upload. The server holds exactly the queue's own
// first save, so nothing is kept as a conflict copy; while the server names that copy
// with a weak ETag (written within the last second) the upload waits for the retry.
class QuickSaves : public QueueEntriesTest {
 protected:
  // Dates the server's file an hour back: Apache names it with a strong ETag at once.
  void settle_remote(const std::string& rel) const {
    std::filesystem::last_write_time(server_->dav_folder() / folder_ / rel,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }

  // The second save, run until it succeeds: a try that meets the server's weak ETag
  // fails with `weak_code`, the file is settled and the entry tried again.
  void run_second_save(QueueEntry e, const std::string& rel, const std::string& weak_code) {
    auto done = run(e);
    if (!done.ok()) {
      EXPECT_EQ(done.error().message, weak_code);
      settle_remote(rel);
      ++e.attempts;
      done = run(e);
    }
    ASSERT_TRUE(done.ok()) << done.error().message;
  }

  QueueEntry save(const std::string& drive, const std::string& rel, const std::optional<std::string>& expected,
                  const std::string& bytes) {
    QueueEntry e = change("modify", drive, rel);
    e.item_id = item_of(drive, rel);
    e.expected_etag = expected;
    e.contents_path = staged(drive, rel, bytes);
    return e;
  }

  // The queue's own first save of `rel` over its hydrated copy, whose ETag `hydrated` is
  // set to.
  void first_save(const std::string& drive, const std::string& rel, const std::string& bytes,
                  std::optional<std::string>& hydrated) {
    hydrated = etag(rel);
    auto first = run(save(drive, rel, hydrated, bytes));
    ASSERT_TRUE(first.ok()) << first.error().message;
  }

  // `e`, run after a colleague changed `rel` on the server, is refused as a conflict and
  // the colleague's bytes stay.
  void expect_conflict_over_colleague(const QueueEntry& e, const std::string& rel) {
    auto refused = run(e);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "conflict");
    EXPECT_EQ(remote(rel), "a colleague's change");
  }
};

TEST_F(QuickSaves, TheSecondOverTheQueuesOwnFirstIsNoConflict) {
  put_remote("Twice.psd", "as hydrated");
  const std::string drive = mount();
  std::optional<std::string> hydrated;
  ASSERT_NO_FATAL_FAILURE(first_save(drive, "Twice.psd", "the first save", hydrated));
  run_second_save(save(drive, "Twice.psd", hydrated, "the second save"), "Twice.psd", "server_etag_weak");
  EXPECT_EQ(remote("Twice.psd"), "the second save");
  EXPECT_EQ(reasons(drive, "Twice.psd"), (std::vector<std::string>{"saved", "saved"}));
}

TEST_F(QuickSaves, AnotherWritersChangeBetweenThemIsStillAConflict) {
  put_remote("Shared2.psd", "as hydrated");
  const std::string drive = mount();
  std::optional<std::string> hydrated;
  ASSERT_NO_FATAL_FAILURE(first_save(drive, "Shared2.psd", "the first save", hydrated));
  server_->put_remote_file(std::filesystem::path(folder_) / "Shared2.psd", "a colleague's change");
  run_second_save(save(drive, "Shared2.psd", hydrated, "the second save"), "Shared2.psd", "conflict");
  EXPECT_EQ(remote("Shared2.psd"), "the second save");
  // The colleague's bytes are kept as a conflict copy before the user's replaced them.
  auto doc = history::local_history_get(*env_.state, drive, "Shared2.psd", {});
  ASSERT_TRUE(doc.ok());
  bool colleague_kept = false;
  for (const auto& v : doc->versions) {
    if (v.reason == "conflict_saved" && v.size_bytes == std::string("a colleague's change").size()) colleague_kept = true;
  }
  EXPECT_TRUE(colleague_kept) << reasons(drive, "Shared2.psd").size() << " versions";
}

// A deletion or a rename made right after a save: it expects the ETag the file was
// hydrated with, from before that save's upload. The server holding exactly the
// queue's own save is no conflict: the file is deleted or moved (after the retry when
// its ETag was still weak), and nothing is kept as a conflict copy. Another writer's
// change between them still stops it.
TEST_F(QuickSaves, ADeletionRightAfterTheQueuesOwnSaveDeletesTheFile) {
  put_remote("Gone.psd", "as hydrated");
  const std::string drive = mount();
  std::optional<std::string> hydrated;
  ASSERT_NO_FATAL_FAILURE(first_save(drive, "Gone.psd", "the last save", hydrated));
  QueueEntry removal = change("delete", drive, "Gone.psd");
  removal.item_id = item_of(drive, "Gone.psd");
  removal.expected_etag = hydrated;
  run_second_save(removal, "Gone.psd", "server_etag_weak");
  EXPECT_FALSE(remote_exists("Gone.psd"));
  EXPECT_EQ(reasons(drive, "Gone.psd"), std::vector<std::string>{"saved"});
}

TEST_F(QuickSaves, ADeletionAfterAnotherWritersChangeIsStillAConflict) {
  put_remote("Theirs.psd", "as hydrated");
  const std::string drive = mount();
  std::optional<std::string> hydrated;
  ASSERT_NO_FATAL_FAILURE(first_save(drive, "Theirs.psd", "the last save", hydrated));
  server_->put_remote_file(std::filesystem::path(folder_) / "Theirs.psd", "a colleague's change");
  settle_remote("Theirs.psd");
  QueueEntry removal = change("delete", drive, "Theirs.psd");
  removal.item_id = item_of(drive, "Theirs.psd");
  removal.expected_etag = hydrated;
  ASSERT_NO_FATAL_FAILURE(expect_conflict_over_colleague(removal, "Theirs.psd"));
}

TEST_F(QuickSaves, ARenameRightAfterTheQueuesOwnSaveMovesTheFile) {
  put_remote("Before.psd", "as hydrated");
  put_remote("Again.psd", "as hydrated");
  const std::string drive = mount();
  // A rename alone, and a rename with a second save.
  for (const bool with_content : {false, true}) {
    const std::string from = with_content ? "Again.psd" : "Before.psd";
    const std::string to = with_content ? "AgainAfter.psd" : "After.psd";
    std::optional<std::string> hydrated;
    ASSERT_NO_FATAL_FAILURE(first_save(drive, from, "the first save", hydrated));
    QueueEntry rename = change("modify", drive, to);
    rename.item_id = item_of(drive, from);
    rename.previous_path = from;
    rename.expected_etag = hydrated;
    if (with_content) rename.contents_path = staged(drive, to, "the second save");
    run_second_save(rename, from, "server_etag_weak");
    EXPECT_FALSE(remote_exists(from)) << from;
    EXPECT_EQ(remote(to), with_content ? "the second save" : "the first save") << to;
    for (const std::string& name : {from, to}) {
      for (const std::string& reason : reasons(drive, name)) EXPECT_NE(reason, "conflict_saved") << name;
    }
  }
}

TEST_F(QuickSaves, ARenameAfterAnotherWritersChangeIsStillAConflict) {
  put_remote("Shared3.psd", "as hydrated");
  const std::string drive = mount();
  std::optional<std::string> hydrated;
  ASSERT_NO_FATAL_FAILURE(first_save(drive, "Shared3.psd", "the first save", hydrated));
  server_->put_remote_file(std::filesystem::path(folder_) / "Shared3.psd", "a colleague's change");
  settle_remote("Shared3.psd");
  QueueEntry rename = change("modify", drive, "Shared3-renamed.psd");
  rename.item_id = item_of(drive, "Shared3.psd");
  rename.previous_path = "Shared3.psd";
  rename.expected_etag = hydrated;
  ASSERT_NO_FATAL_FAILURE(expect_conflict_over_colleague(rename, "Shared3.psd"));
  EXPECT_FALSE(remote_exists("Shared3-renamed.psd"));
}

// A file downloaded within a second of a save carries a weak ETag, which never passes
// If-Match: its write-back is refused 412 whoever changed the file. A server copy that
// is exactly what was downloaded under that ETag is no conflict and nothing is kept
// (while the server still names it weakly the upload waits for the retry); another
// writer's change since is still kept before the user's save replaces it.
TEST_F(QuickSaves, AWriteBackOverAWeaklyNamedDownloadKeepsACopyOnlyOfAnotherWritersChange) {
  const std::string unchanged = "Fresh.psd";
  const std::string changed = "Theirs4.psd";
  for (const std::string& rel : {unchanged, changed}) {
    put_remote(rel, "as downloaded");
    // Dated ahead: Apache names it weakly, as a file just written.
    std::filesystem::last_write_time(server_->dav_folder() / folder_ / rel,
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  }
  const std::string drive = mount();
  for (const std::string& rel : {unchanged, changed}) {
    SCOPED_TRACE(rel);
    const std::string item = item_of(drive, rel);
    ASSERT_FALSE(item.empty());
    auto downloaded = run(entry_of("download", drive, item));
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
    const std::optional<std::string> weak = etag(rel);
    ASSERT_TRUE(weak && weak->starts_with("W/")) << weak.value_or("no ETag");
    if (rel == changed) {
      server_->put_remote_file(std::filesystem::path(folder_) / rel, "a colleague's change");
      settle_remote(rel);
      auto done = run(save(drive, rel, weak, "the user's save"));
      ASSERT_TRUE(done.ok()) << done.error().message;
    } else {
      // Still named weakly at the first try: nothing to keep, so it waits for the retry.
      run_second_save(save(drive, rel, weak, "the user's save"), rel, "server_etag_weak");
    }
    EXPECT_EQ(remote(rel), "the user's save");
    EXPECT_EQ(reasons(drive, rel), rel == changed ? (std::vector<std::string>{"saved", "conflict_saved"})
                                                  : std::vector<std::string>{"saved"});
  }
  EXPECT_NE(trace().find("serverCopy=as_downloaded"), std::string::npos);
}

TEST_F(Changes, AWriteBackWhoseServerCopyCannotBeKeptUploadsNothing) {
  put_remote("Kept.psd", "as hydrated");
  const std::string drive = mount();
  QueueEntry e = change("modify", drive, "Kept.psd");
  e.item_id = item_of(drive, "Kept.psd");
  e.expected_etag = "\"stale\"";
  e.attempts = 3;
  e.contents_path = staged(drive, "Kept.psd", "the user's save");
  // The server's copy is a folder now: it cannot be fetched, so nothing replaces it.
  std::filesystem::remove(server_->dav_folder() / folder_ / "Kept.psd");
  server_->make_remote_folder(std::filesystem::path(folder_) / "Kept.psd");
  auto done = run(e);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "conflict");
  EXPECT_TRUE(std::filesystem::exists(*e.contents_path));
  EXPECT_TRUE(reasons(drive, "Kept.psd").empty());
}

TEST_F(Changes, AServerDownOnTheFirstTryKeepsTheCopyAndTheRetryUploads) {
  put_remote("Offline.psd", "before");
  const std::string drive = mount();
  ASSERT_TRUE(update_drive_server(drive, "http://127.0.0.1:9/dav/"));
  QueueEntry e = change("modify", drive, "Offline.psd");
  e.item_id = item_of(drive, "Offline.psd");
  e.contents_path = staged(drive, "Offline.psd", "saved offline");
  auto first = run(e);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(reasons(drive, "Offline.psd"), std::vector<std::string>{"network_error_saved"});
  ASSERT_TRUE(update_drive_server(drive, server_->dav_url()));
  e.attempts = 1;
  ASSERT_TRUE(run(e).ok());
  EXPECT_EQ(remote("Offline.psd"), "saved offline");
  // The upload's "saved" is the same content as the copy kept on the first try.
  EXPECT_EQ(reasons(drive, "Offline.psd"), std::vector<std::string>{"network_error_saved"});
}

TEST_F(Changes, ARenameIsAMoveAndACaseOnlyRenameIsMovedWithoutFallback) {
  put_remote("a/x.psd", "moved");
  put_remote("Report.psd", "report");
  const std::string drive = mount();
  QueueEntry rename = change("modify", drive, "b/x.psd");
  server_->make_remote_folder(std::filesystem::path(folder_) / "b");
  rename.previous_path = "a/x.psd";
  ASSERT_TRUE(run(rename).ok());
  EXPECT_EQ(remote("b/x.psd"), "moved");
  EXPECT_FALSE(remote_exists("a/x.psd"));
  EXPECT_NE(access("MOVE", "a/x.psd").find("/b/x.psd|T|"), std::string::npos) << access("MOVE", "a/x.psd");
  EXPECT_TRUE(reasons(drive, "b/x.psd").empty());

  QueueEntry case_only = change("modify", drive, "report.PSD");
  case_only.previous_path = "Report.psd";
  ASSERT_TRUE(run(case_only).ok());
  EXPECT_EQ(remote("report.PSD"), "report");
  EXPECT_NE(trace().find("modify_skip_normalization_only domainId=" + drive), std::string::npos);
  EXPECT_TRUE(reasons(drive, "report.PSD").empty());
}

TEST_F(Changes, ARenameWithNewContentMovesBeforeItPuts) {
  put_remote("draft.psd", "draft");
  const std::string drive = mount();
  QueueEntry e = change("modify", drive, "final.psd");
  e.previous_path = "draft.psd";
  e.contents_path = staged(drive, "final.psd", "final content");
  ASSERT_TRUE(run(e).ok());
  EXPECT_FALSE(remote_exists("draft.psd"));
  EXPECT_EQ(remote("final.psd"), "final content");
  EXPECT_EQ(reasons(drive, "final.psd"), std::vector<std::string>{"saved"});
}

TEST_F(Changes, ALargeStagedCopyIsStreamedAndRecorded) {
  const std::string drive = mount();
  std::string big(6 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  QueueEntry e = change("modify", drive, "Big.psb");
  e.contents_path = staged(drive, "Big.psb", big);
  ASSERT_TRUE(run(e).ok());
  EXPECT_EQ(remote("Big.psb"), big);
  EXPECT_EQ(reasons(drive, "Big.psb"), std::vector<std::string>{"saved"});
}

TEST(RenameCaseOnly, ComparesFileKeysIgnoringCase) {
  EXPECT_TRUE(queue_rename_changes_case_only("Report.psd", "report.PSD"));
  EXPECT_TRUE(queue_rename_changes_case_only("/Folder/Report.PSD", "folder/report.psd"));
  // A backslashed name is another name, not a case change of the slashed one.
  EXPECT_FALSE(queue_rename_changes_case_only("Folder\\Report.PSD", "folder/report.psd"));
  EXPECT_FALSE(queue_rename_changes_case_only("a.psd", "a.psd"));
  EXPECT_FALSE(queue_rename_changes_case_only("a/x.psd", "b/x.psd"));
}

}  // namespace
}  // namespace kelvo::cloud_files
