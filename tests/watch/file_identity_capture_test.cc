// The capture's relink: a file recorded for the first time takes over the one orphaned
// history of its drive, through record_local_version with the relink installed the
// way the program's start-up installs it.
#include <gtest/gtest.h>

#include "capture/record_local_version.h"
#include "watch/file_identity.h"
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

}  // namespace
}  // namespace kelvo::watch
