// Preparing a semantic merge on captured Photoshop versions: the protective version,
// the reference copy, the branch of "continue", the pending session and the activity.
#include "semantic_merge/merge_preparation.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "history/documents/pending_semantic_merge_session.h"
#include "history_commands/history_edits_fixture.h"
#include "support/psd_test_layers.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HistoryEditsTest;

// The layer name is the one thing that varies, and it makes the bytes differ. Comparing contents
// then tells which version a file or a stored version came from.
std::string layered(const std::string& name) {
  testing::PsdTestLayer layer;
  layer.name = name;
  return testing::make_test_layered_psd(20, 20, {layer});
}

class MergePreparationTest : public HistoryEditsTest {
 protected:
  // The common request uses "new_version" and no candidates, regions or preset; a test changes the
  // fields it is about.
  semantic_merge::SemanticMergeRequest request(const std::string& file, const std::string& source,
                                               const std::string& target) {
    semantic_merge::SemanticMergeRequest r;
    r.drive_id = testing::kEditsDrive;
    r.file_name = file;
    r.source_version_id = source;
    r.target_version_id = target;
    r.save_mode = "new_version";
    return r;
  }
};

TEST_F(MergePreparationTest, ContinueWritesTheReferenceCopyTheBranchAndTheSession) {
  const std::string a = layered("Logo");
  const std::string source = capture("art/poster.psb", a);
  const std::string target = capture("art/poster.psb", layered("Back"));
  // The working file is changed after the last capture, so its content is in no version yet. The
  // preparation has to store it before a merge could overwrite it.
  testing::put(drive_folder() / "art/poster.psb", layered("Working"));
  auto r = request("art/poster.psb", source, target);
  r.save_mode = "continue";
  semantic_merge::MergeSemanticLayerSelectionInput named, blank;
  named.layer_id = "psd-layer-1";
  named.label = "Logo";
  named.kind = "layer";
  blank = named;
  // A label of spaces makes the second candidate unusable. The summary and the activity below must
  // count 1 layer, not 2.
  blank.label = "  ";
  r.candidates = std::vector{named, blank};
  // Filled in by the preparation as it goes, apart from its result, so a caller can see which
  // branch was active and which one was made even when a later step fails.
  semantic_merge::SemanticMergeBranches branches;
  auto prepared = semantic_merge::prepare_semantic_merge(state(), r, branches);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(branches.previous, "main");
  ASSERT_TRUE(branches.created);
  // "continue" makes a new branch under "take/" and makes it the active one; the result, the
  // session and the history must all name that same branch.
  EXPECT_TRUE(branches.created->starts_with("take/"));
  EXPECT_EQ(prepared->branch_id, *branches.created);
  EXPECT_EQ(history_of("art/poster.psb").active_branch_id, branches.created);
  ASSERT_TRUE(prepared->backup_version_id);
  // The protective version holds the uncaptured working content, neither the source nor the
  // target.
  EXPECT_EQ(content_of("art/poster.psb", *prepared->backup_version_id), layered("Working"));

  ASSERT_TRUE(prepared->reference_path);
  const std::string name = prepared->reference_path->filename().string();
  // The copy's name is a fixed prefix, the file's stem and a further part, and it keeps the
  // extension .psb, by which the desktop chooses the application.
  EXPECT_TRUE(name.starts_with("KELVON_semantic_merge_poster_")) << name;
  EXPECT_TRUE(name.ends_with(".psb")) << name;
  // The reference copy is the source version byte for byte; the target is the document being
  // worked on.
  EXPECT_EQ(testing::slurp(*prepared->reference_path), a);

  auto session = history::load_pending_semantic_merge(root_.path());
  ASSERT_TRUE(session.ok());
  // Target first, then source: the order the merge version's parents have.
  EXPECT_EQ(session->parent_ids, (std::vector<std::string>{target, source}));
  EXPECT_EQ(session->branch_id, *branches.created);
  EXPECT_EQ(session->reference_file_name, name);
  EXPECT_EQ(session->summary, "기본 흐름의 선택 레이어 1개를 기본 흐름에서 PSD semantic merge로 이어 작업했어요.");
  ASSERT_FALSE(session->semantic_operations.empty());
  EXPECT_EQ(session->semantic_operations.front()["opType"], "semantic_merge_session");
  auto metas = activity_of("history.semantic_merge_prepare");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0]["semanticLayerCandidateCount"], 1);
  // The number of fields is fixed as well, so adding or removing one in the activity record fails
  // here.
  EXPECT_EQ(metas[0].size(), 12u);
  // The preparation leaves the copy in place for the application that opens it, so the test
  // removes it.
  fs::remove(*prepared->reference_path);
}

TEST_F(MergePreparationTest, TheSameVersionTwiceMakesNoCopyAndNoWorkingFileNoBackup) {
  // The name also covers an upper-case extension, a space and letters outside ASCII.
  const std::string v = capture("드로잉 시안.PSD", layered("Logo"));
  // With no working file there is nothing to protect, so the merge goes on without a protective
  // version instead of failing.
  fs::remove(drive_folder() / "드로잉 시안.PSD");
  auto r = request("드로잉 시안.PSD", v, v);
  // No candidates are given here, so the summary speaks of the 3 regions.
  r.preview_region_count = 3;
  semantic_merge::SemanticMergeBranches branches;
  auto prepared = semantic_merge::prepare_semantic_merge(state(), r, branches);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(prepared->reference_path);
  EXPECT_FALSE(prepared->backup_version_id);
  // The save mode "new_version" stays on the active branch and creates none.
  EXPECT_FALSE(branches.created);
  auto session = history::load_pending_semantic_merge(root_.path());
  ASSERT_TRUE(session.ok());
  // With source and target the same there is nothing to refer to. The session stores the missing
  // copy as an empty path.
  EXPECT_EQ(session->reference_path, "");
  // The two equal ids are stored as one parent, so the merge version does not list the same parent
  // twice.
  EXPECT_EQ(session->parent_ids, (std::vector<std::string>{v}));
  EXPECT_EQ(session->summary, "기본 흐름의 선택 영역 3개를 기본 흐름에서 PSD semantic merge로 이어 작업했어요.");
  EXPECT_TRUE(activity_of("history.semantic_merge_prepare").at(0)["backupVersionId"].is_null());
  EXPECT_EQ(semantic_merge::prepare_semantic_merge(state(), request("드로잉 시안.PSD", v, "ev_none"), branches).error(),
            "version_not_found");
}

// The working folder comes from the drive's systemMountPath when it has no
// localMountPath (a mounted drive), and the protective version is read there; a drive
// with neither, and nothing else that shows its folder, still gets the no-folder message.
TEST_F(MergePreparationTest, AMountedDriveWithOnlyItsSystemFolderIsMerged) {
  const std::string source = capture("art/poster.psb", layered("Logo"));
  const std::string target = capture("art/poster.psb", layered("Back"));
  testing::put(drive_folder() / "art/poster.psb", layered("Working"));
  // local_mount_path is left unset on purpose, so the folder can be found through
  // system_mount_path alone.
  Drive mounted;
  mounted.id = testing::kEditsDrive;
  mounted.name = "Studio";
  mounted.type = "webdav";
  mounted.status = "online";
  mounted.system_mount_path = drive_folder().string();
  mounted.mounted = true;
  register_drives({mounted});

  semantic_merge::SemanticMergeBranches branches;
  auto prepared = semantic_merge::prepare_semantic_merge(state(), request("art/poster.psb", source, target), branches);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->backup_version_id);
  // The content proves that the folder was resolved to the right place: it exists in the working
  // file and in no captured version.
  EXPECT_EQ(content_of("art/poster.psb", *prepared->backup_version_id), layered("Working"));
  if (prepared->reference_path) fs::remove(*prepared->reference_path);

  // The drive still says it is mounted and online. Those flags are not enough without a folder,
  // and the refusal is the message for a missing folder.
  mounted.system_mount_path.reset();
  register_drives({mounted});
  EXPECT_EQ(semantic_merge::prepare_semantic_merge(state(), request("art/poster.psb", source, target), branches).error(),
            std::string(semantic_merge::kPrepareNoFolderMessage));
}

}  // namespace
}  // namespace kelvo
