// Merging a branch through the real dispatcher, on versions made by real captures:
// the merge commit's parents, branch and summary, the short label, and where the
// working file's content comes from (a local drive folder, refused names, a WebDAV
// drive on the Apache server on loopback).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_commands/edits/merge_commands.h"
#include "history_commands/history_edits_fixture.h"
#include "os/credentials/credential_store.h"
#include "support/apache_server.h"

namespace kelvo {
namespace {

using testing::HistoryEditsTest;

// Exercises history_merge_branch on a local drive: the helper leaves a file with two branches and
// main active, a test changes the working file or its folder, and the command must either record
// that content with both heads as parents or refuse. Refusals are paired with a version count
// taken beforehand, since an error code alone would not show that nothing was written. The summary
// wording is checked by calling its builder directly, and a second fixture repeats the merge with
// the content fetched over WebDAV.
class MergeCommandsTest : public HistoryEditsTest {
 protected:
  // main at `a`, then take/42 from `a` with `b` on it whose note is "Color fix", the
  // active branch main again.
  void make_take_42(const std::string& file) {
    a_ = capture(file, "base art");
    // Creating a branch also makes it active unless switchActive is false, which is why the next
    // capture lands on take/42 and not on main.
    ok("history_create_branch", args({{"fileName", file}, {"fromVersionId", a_}, {"branchId", "take/42"}}));
    b_ = capture(file, "warmer colours");
    ok("history_update_version_meta", args({{"fileName", file}, {"versionId", b_}, {"note", "Color fix"}}));
    // Without this switch take/42 would stay active, and merging it would be refused as a merge of
    // the active branch into itself.
    ok("history_set_active_branch", args({{"fileName", file}, {"branchId", "main"}}));
  }
  // Ids of main's head and of take/42's head; both are empty until make_take_42 has run.
  std::string a_, b_;
};

TEST_F(MergeCommandsTest, TheWorkingFileBecomesAMergeCommitOnTheActiveBranchWithBothHeadsAsParents) {
  make_take_42("art/poster.psd");
  // Differs from both captured contents, so the bytes read back later can only come from the
  // working file at the time of the merge.
  testing::put(drive_folder() / "art/poster.psd", "merged by hand");
  // The spaces around the id are trimmed before the lookup; the activity below carries "take/42"
  // without them.
  auto item = ok("history_merge_branch", args({{"fileName", "art/poster.psd"}, {"sourceBranchId", " take/42 "}}));
  const std::string merge_id = item["id"];
  ASSERT_FALSE(merge_id.empty()) << item.dump();
  EXPECT_EQ(item["reason"], "manual_backup");

  const auto doc = history_of("art/poster.psd");
  const auto merge = version_in(doc, merge_id);
  ASSERT_TRUE(merge.has_value());
  // Order counts in this comparison: the active branch's head comes first, the merged branch's
  // head second.
  EXPECT_EQ(merge->parent_ids, (std::vector<std::string>{a_, b_}));
  EXPECT_EQ(merge->commit_kind, std::optional<std::string>("merge"));
  EXPECT_EQ(merge->branch_id, std::optional<std::string>("main"));
  const std::string summary = "작업안 42의 최신 변경 \"Color fix\"을 기본 흐름에 합쳤어요.";
  EXPECT_EQ(merge->summary, std::optional<std::string>(summary));
  EXPECT_EQ(merge->risk_detail, summary);
  EXPECT_EQ(content_of("art/poster.psd", merge_id), "merged by hand");
  EXPECT_EQ(doc.active_branch_id.value_or("main"), "main") << "the active branch does not move";
  bool source_kept = false;
  // The merged branch must survive with a head; a branch entry left without one would not count.
  for (const auto& branch : doc.branches) source_kept |= branch.branch_id == "take/42" && branch.head_version_id;
  EXPECT_TRUE(source_kept);

  auto metas = activity_of("history.branch_merge");
  ASSERT_EQ(metas.size(), 1u);
  // The whole object is compared, so an extra field fails as well as a missing one. branchId is
  // the branch merged into.
  EXPECT_EQ(metas[0], nlohmann::json({{"driveId", testing::kEditsDrive},
                                      {"fileName", "art/poster.psd"},
                                      {"branchId", "main"},
                                      {"sourceBranchId", "take/42"},
                                      {"historyEventId", merge_id}}));
}

TEST_F(MergeCommandsTest, RefusalsComeBeforeAnyVersionIsRecorded) {
  make_take_42("cover.psd");
  const size_t versions = history_of("cover.psd").versions.size();
  EXPECT_EQ(rejected("history_merge_branch", args({{"fileName", "cover.psd"}, {"sourceBranchId", "main"}})),
            "invalid_input")
      << "the active branch into itself";
  EXPECT_EQ(rejected("history_merge_branch", args({{"fileName", "cover.psd"}, {"sourceBranchId", "take/none"}})),
            "branch_not_found");
  EXPECT_EQ(rejected("history_merge_branch", args({{"fileName", "cover.psd"}, {"sourceBranchId", "TAKE/42"}})),
            "branch_not_found")
      << "ids are compared byte for byte";
  // main stays active here; had the new branch become active, the last refusal would be
  // invalid_input for a self-merge and not branch_not_found.
  ok("history_create_branch",
     args({{"fileName", "cover.psd"}, {"fromVersionId", a_}, {"branchId", "take/empty"}, {"switchActive", false}}));
  edit_history("cover.psd", [](history::LocalHistory& doc) {
    for (auto& branch : doc.branches) {
      if (branch.branch_id == "take/empty") branch.head_version_id.reset();
    }
  });
  EXPECT_EQ(rejected("history_merge_branch", args({{"fileName", "cover.psd"}, {"sourceBranchId", "take/empty"}})),
            "branch_not_found")
      << "a branch without a head";
  EXPECT_EQ(history_of("cover.psd").versions.size(), versions);
  EXPECT_TRUE(activity_of("history.branch_merge").empty());
}

TEST_F(MergeCommandsTest, AFileNameThatWouldLeaveTheDriveFolderIsNeverRead) {
  // The history of a file whose name, given with a leading "/", is an absolute path
  // outside the drive folder: joined naively it would record that outside file.
  const std::filesystem::path outside = work_.path() / "outside/secret.txt";
  // Dropping the root turns /tmp/x/secret.txt into tmp/x/secret.txt, for example. The history is
  // built under that relative key, so that the branch exists and the refusal turns on the path
  // alone.
  const std::string key = outside.relative_path().string();
  make_take_42(key);
  testing::put(outside, "not the drive's file");
  const size_t versions = history_of(key).versions.size();
  EXPECT_EQ(rejected("history_merge_branch", args({{"fileName", outside.string()}, {"sourceBranchId", "take/42"}})),
            "invalid_path");
  EXPECT_EQ(history_of(key).versions.size(), versions);
  // An equal count would not reveal a version whose content had been replaced, so the contents are
  // read too.
  for (const auto& v : history_of(key).versions) EXPECT_NE(content_of(key, v.id), "not the drive's file");
}

TEST_F(MergeCommandsTest, AWorkingFileReachedThroughALinkIsNeverRead) {
  make_take_42("art/poster.psd");
  // The folder moved away and a link to a folder outside the drive put in its place.
  std::filesystem::rename(drive_folder() / "art", work_.path() / "art moved");
  testing::put(work_.path() / "outside/poster.psd", "not the drive's file");
  // The requested name stays relative and has no parent step in it; only resolving the folder link
  // shows that the file lies outside the drive.
  std::filesystem::create_directory_symlink(work_.path() / "outside", drive_folder() / "art");
  const size_t versions = history_of("art/poster.psd").versions.size();
  EXPECT_EQ(rejected("history_merge_branch", args({{"fileName", "art/poster.psd"}, {"sourceBranchId", "take/42"}})),
            "invalid_path");
  EXPECT_EQ(history_of("art/poster.psd").versions.size(), versions);
  EXPECT_TRUE(activity_of("history.branch_merge").empty());
}

TEST_F(MergeCommandsTest, TheSummaryNamesBothBranchesByTheirTitles) {
  // Arguments are source, target, then label. An empty rest after "experiment/" gives the bare
  // title, " a " is trimmed to "a", and without a label the sentence speaks of the latest version.
  EXPECT_EQ(history_commands::merge_summary_text("experiment/", "take/ a ", std::nullopt),
            "실험 흐름의 최신 버전을 작업안 a에 합쳤어요.");
  // A name with no known prefix is shown as it stands, and a label is quoted as the latest change.
  EXPECT_EQ(history_commands::merge_summary_text("draft", "main", std::string("x")),
            "draft의 최신 변경 \"x\"을 기본 흐름에 합쳤어요.");
}

// Merges a file whose working copy lives on a WebDAV server shared by the suite, while its earlier
// versions come from local captures.
class MergeOverWebdavTest : public HistoryEditsTest {
 protected:
  // A failed start is kept as text and not reported here, so that the test can fail with the
  // reason.
  static void SetUpTestSuite() {
    std::string error;
    server_ = testing::ApacheServer::start(error);
    if (!server_) start_error_ = error;
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Reuses the fixture's drive id, so versions captured earlier still belong to the drive once it
  // is WebDAV. Passing nullopt leaves that field unset, which the refusal rows need.
  void register_webdav(std::optional<std::string> url, std::optional<std::string> user) {
    Drive drive;
    drive.id = testing::kEditsDrive;
    drive.name = "Studio share";
    drive.type = "WebDAV";
    drive.status = "online";
    drive.server_url = std::move(url);
    drive.username = std::move(user);
    drive.mount_point = "/projects";
    register_drives({drive});
  }

  static std::unique_ptr<testing::ApacheServer> server_;
  static std::string start_error_;
};
std::unique_ptr<testing::ApacheServer> MergeOverWebdavTest::server_;
std::string MergeOverWebdavTest::start_error_;

TEST_F(MergeOverWebdavTest, TheRemoteFileIsDownloadedWithTheStoredPasswordAndRecorded) {
  ASSERT_TRUE(server_) << start_error_;
  const std::string a = capture("deck.key", "local base");
  ok("history_create_branch", args({{"fileName", "deck.key"}, {"fromVersionId", a}, {"branchId", "take/remote"}}));
  const std::string b = capture("deck.key", "remote take");
  ok("history_set_active_branch", args({{"fileName", "deck.key"}, {"branchId", "main"}}));
  const size_t versions = history_of("deck.key").versions.size();

  struct Refusal {
    std::optional<std::string> url, user;
    const char* code;
  };
  // Each step supplies what an earlier row lacked: first the address, then a user name, where a
  // blank one counts as none. The last row has both and stops at the password, which is not stored
  // yet.
  for (const auto& r : {Refusal{std::nullopt, testing::ApacheServer::kUser, "invalid_server_url"},
                        Refusal{server_->dav_url(), std::nullopt, "auth_failed"},
                        Refusal{server_->dav_url(), " ", "auth_failed"},
                        Refusal{server_->dav_url(), testing::ApacheServer::kUser, "missing_password"}}) {
    register_webdav(r.url, r.user);
    EXPECT_EQ(rejected("history_merge_branch", args({{"fileName", "deck.key"}, {"sourceBranchId", "take/remote"}})),
              r.code);
  }
  EXPECT_EQ(history_of("deck.key").versions.size(), versions) << "nothing recorded before the download";

  // Stored only after the refusals, since missing_password could not be reached otherwise.
  ASSERT_TRUE(drive_password_set(*state().services->credentials, testing::kEditsDrive, testing::ApacheServer::kPassword)
                  .ok());
  EXPECT_EQ(rejected("history_merge_branch", args({{"fileName", "deck.key"}, {"sourceBranchId", "take/remote"}})),
            "path_not_found")
      << "the remote file does not exist yet";
  // The server path is the mount point followed by the file name: /projects and deck.key give
  // projects/deck.key.
  server_->put_remote_file("projects/deck.key", "the server's merged deck");
  auto item = ok("history_merge_branch", args({{"fileName", "deck.key"}, {"sourceBranchId", "take/remote"}}));
  const std::string merge_id = item["id"];
  // The last local capture held "remote take", so this text shows that the content came from the
  // server.
  EXPECT_EQ(content_of("deck.key", merge_id), "the server's merged deck");
  EXPECT_EQ(version_in(history_of("deck.key"), merge_id)->parent_ids, (std::vector<std::string>{a, b}));
}

}  // namespace
}  // namespace kelvo
