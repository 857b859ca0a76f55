// The capture's relink: a file recorded for the first time takes over the one orphaned
// history of its drive, through record_local_version with the relink installed the
// way the program's start-up installs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "capture/record_local_version.h"
#include "history/documents/document_load.h"
#include "history/documents/kept_documents.h"
#include "watch/file_identity.h"
#include "history/documents/document_journal.h"
#include "watch/file_identity_fixture.h"
#include "watch/file_identity_relink.h"

namespace kelvo::watch {
namespace {

class CaptureRelinkTest : public testing::FileIdentityTest {
 protected:
  CaptureRelinkTest() { install_file_identity_relink(*state_->services); }

  void capture(const std::string& file) {
    put_work_file(file, "new pixels of " + file);
    capture::RecordVersionRequest request;
    request.drive_id = drive_;
    request.file_name = file;
    request.reason = "saved";
    request.source_path = work_.path() / file;
    auto recorded = capture::record_local_version(*state_, request);
    ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  }
};

TEST_F(CaptureRelinkTest, ANewFileTakesOverTheOnlyOrphanOfItsDrive) {
  write_doc("drafts/poster.psd", {stored_version("drafts/poster.psd", "ev_1", 100),
                                  stored_version("drafts/poster.psd", "ev_2", 200)});
  const std::string id = give_stable_id("drafts/poster.psd");

  capture("final/poster.psd");

  const auto doc = doc_of("final/poster.psd");
  ASSERT_EQ(doc.versions.size(), 3u);  // the capture keeps them newest first
  EXPECT_EQ(doc.versions[1].id, "ev_2");
  EXPECT_EQ(doc.versions[2].id, "ev_1");
  EXPECT_EQ(stable_id("final/poster.psd"), id);
  EXPECT_FALSE(has_doc("drafts/poster.psd"));
}

// A file with a long history kept parsed since its last save (the program keeps such
// documents) is known to have a version without its document being read again: each
// save of a long history no longer parses it once more only for the relink's question.
TEST_F(CaptureRelinkTest, AKeptHistoryWithVersionsIsNoNewFileAndIsNotReadAgain) {
  state_->services->provide<history::KeptHistoryDocuments>(
      std::make_shared<history::KeptHistoryDocuments>(history::KeptHistoryDocuments::Limits{.min_versions = 1}));
  write_doc("drafts/old.psd", {stored_version("drafts/old.psd", "ev_1", 100)});  // an orphan to take over
  write_doc("kept.psd", {stored_version("kept.psd", "ev_k", 50)});
  capture("kept.psd");  // its write handle keeps the document as it saved it
  ASSERT_EQ(doc_of("kept.psd").versions.size(), 2u);

  const uint64_t before = history::local_history_parses_on_this_thread();
  auto relinked = file_identity_rename_on_capture(*state_, drive_, "kept.psd", nullptr);
  EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 0u);
  ASSERT_TRUE(relinked.ok());
  EXPECT_EQ(*relinked, std::nullopt);
  EXPECT_TRUE(has_doc("drafts/old.psd"));

  // Written by another writer since: the kept copy no longer answers; the document's
  // first fields show a version, so it is still not parsed.
  write_doc("kept.psd", {stored_version("kept.psd", "ev_k", 50), stored_version("kept.psd", "ev_l", 60)});
  const uint64_t again = history::local_history_parses_on_this_thread();
  auto reread = file_identity_rename_on_capture(*state_, drive_, "kept.psd", nullptr);
  EXPECT_EQ(history::local_history_parses_on_this_thread() - again, 0u);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(*reread, std::nullopt);
  EXPECT_TRUE(has_doc("drafts/old.psd"));
}

// In a process that keeps nothing (a fresh kelvo-invoke), a history whose stored first
// fields show a version answers without a parse; one whose journal drops versions, or
// that shows none, is read, and with no version of its own the file takes the orphan over.
TEST_F(CaptureRelinkTest, AStoredHistoryThatShowsAVersionIsNoNewFileWithoutAParse) {
  struct Case {
    std::string name;
    std::vector<std::string> versions;
    std::string journal;
    uint64_t parses;
    bool relinked;
  };
  for (const Case& c : {Case{"shows a version", {"ev_a"}, "", 0, false},
                        Case{"journal drops", {"ev_b"}, "{\"head\":{\"fileName\":\"drops.psd\"},\"drop\":[\"ev_b\"]}\n", 1,
                             false},
                        Case{"no version", {}, "", 1, true}}) {
    SCOPED_TRACE(c.name);
    const std::string file = c.name.substr(0, c.name.find(' ')) + ".psd";
    const std::string file_key = c.name == "journal drops" ? "drops.psd" : file;
    // The one orphan of the drive, for the last case only.
    if (c.relinked) write_doc("gone/" + file_key, {stored_version("gone/" + file_key, "ev_o", 100)});
    std::vector<history::LocalHistoryVersion> versions;
    for (const auto& id : c.versions) versions.push_back(stored_version(file_key, id, 50));
    write_doc(file_key, versions);
    if (!c.journal.empty())
      testing::put(history::history_journal_path(*resolve_data_path(root(), history::local_history_rel_path(drive_, file_key))),
          c.journal);
    put_work_file(file_key);
    const uint64_t before = history::local_history_parses_on_this_thread();
    auto relinked = file_identity_rename_on_capture(*state_, drive_, file_key, nullptr);
    ASSERT_TRUE(relinked.ok());
    // The parses of the file's own document (the orphan's, read when it is taken over, aside).
    if (!c.relinked) EXPECT_EQ(history::local_history_parses_on_this_thread() - before, c.parses);
    EXPECT_EQ(relinked->has_value(), c.relinked);
  }
}

TEST_F(CaptureRelinkTest, NothingIsTakenOverWithTwoOrphansOrAFileThatHasItsOwnIdentity) {
  struct Case {
    std::string name;
    int orphans;
    bool own_stable_id;
    bool own_versions;
  };
  for (const Case& c : {Case{"two orphans", 2, false, false}, Case{"own stable id", 1, true, false},
                        Case{"own versions", 1, false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::to_string(c.orphans) + c.name.substr(0, 3) + "/";
    for (int i = 0; i < c.orphans; ++i) {
      const std::string orphan = prefix + "orphan" + std::to_string(i) + ".psd";
      write_doc(orphan, {stored_version(orphan, "ev_o" + prefix + std::to_string(i), 100)});
    }
    const std::string file = prefix + "new.psd";
    if (c.own_stable_id) give_stable_id(file);
    if (c.own_versions) write_doc(file, {stored_version(file, "ev_own" + prefix, 50)});

    capture(file);

    EXPECT_EQ(doc_of(file).versions.size(), c.own_versions ? 2u : 1u);
    for (int i = 0; i < c.orphans; ++i) EXPECT_TRUE(has_doc(prefix + "orphan" + std::to_string(i) + ".psd"));
    // Clear this case's orphans so the next case sees only its own.
    for (int i = 0; i < c.orphans; ++i) std::filesystem::remove_all(folder_of(prefix + "orphan" + std::to_string(i) + ".psd"));
  }
}

// A history whose file's name still holds something (a link, which is never read and
// so leaves the history looking orphaned, or a folder) is no moved file: a new file
// gets its own history and the old name keeps its.
TEST_F(CaptureRelinkTest, NothingIsTakenOverWhileAnythingStandsAtTheOrphansName) {
  put_work_file("elsewhere/real.psd", "the link's target");
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> occupy;
  };
  const Case cases[] = {
      {"link to a file", [&](const auto& at) { std::filesystem::create_symlink(work_.path() / "elsewhere/real.psd", at); }},
      {"link to nothing", [](const auto& at) { std::filesystem::create_symlink("gone.psd", at); }},
      {"folder", [](const auto& at) { std::filesystem::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.name.substr(0, c.name.find(' ')) + std::to_string(c.name.size()) + "/";
    const std::string old_name = dir + "doc.psd";
    write_doc(old_name, {stored_version(old_name, "ev_" + std::to_string(c.name.size()), 100)});
    std::filesystem::create_directories(work_.path() / dir);
    c.occupy(work_.path() / old_name);

    capture(dir + "doc copy.psd");

    EXPECT_EQ(doc_of(dir + "doc copy.psd").versions.size(), 1u);
    ASSERT_TRUE(has_doc(old_name));
    EXPECT_EQ(doc_of(old_name).versions.size(), 1u);
    std::filesystem::remove_all(folder_of(old_name));
  }
}

}  // namespace
}  // namespace kelvo::watch
