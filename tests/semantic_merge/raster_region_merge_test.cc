// Merging regions of one captured picture version into another through the real
// dispatcher: the working file, the merge version with its parents, summary and
// operations, the branch of "continue", the refusals, a failed protective version and
// the temporary files.
#include "semantic_merge/commands/raster_region_merge.h"
#include "semantic_merge/region_geometry.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "history/branches/branches.h"
#include "history_commands/history_edits_fixture.h"
#include "history_commands/restore/restore_commands.h"
#include "os/folders/private_temp_dir.h"
#include "previews/image_decode.h"
#include "previews/png_codec.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HistoryEditsTest;

previews::RgbaImage filled(uint32_t w, uint32_t h, std::array<uint8_t, 4> colour) {
  previews::RgbaImage image;
  image.width = w;
  image.height = h;
  // The width is widened to size_t before the multiplication, so the byte count is not computed in
  // 32 bits.
  image.pixels.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) std::memcpy(&image.pixels[i * 4], colour.data(), 4);
  return image;
}

std::string png(uint32_t w, uint32_t h, std::array<uint8_t, 4> colour) {
  return previews::encode_png_rgba(filled(w, h, colour)).value();
}

// Decodes the picture and reads one RGBA value at byte (y * width + x) * 4. In a picture 10 wide,
// pixel 8,1 starts at byte (10 + 8) * 4 = 72.
std::array<uint8_t, 4> pixel(const std::string& bytes, uint32_t x, uint32_t y) {
  auto image = previews::decode_image(bytes).value().image;
  std::array<uint8_t, 4> out;
  std::memcpy(out.data(), &image.pixels[(size_t(y) * image.width + x) * 4], 4);
  return out;
}

class FailingBackups : public history_commands::RestoreBackupFaults {
 public:
  // Returning a code instead of no value makes each protective version fail, whichever file is
  // asked about.
  std::optional<std::string> backup_fault(std::string_view, std::string_view) override { return "io_error"; }
};

// Looks for the two name patterns a merge uses for its temporary files: the prefix in the private
// folder and the marker next to the working file.
std::vector<std::string> leftover_merge_temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code overload a folder that does not exist gives an empty walk instead of an
  // exception, and so counts as having no leftovers.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("kelvon-merge-") || name.find(".restore-tmp.") != std::string::npos) found.push_back(name);
  }
  return found;
}

class RasterRegionMergeTest : public HistoryEditsTest {
 protected:
  // Red is captured first and is the source. Blue is captured last, so it is the target and also
  // the content of the working file when a test begins.
  void SetUp() override {
    red_ = png(10, 10, {255, 0, 0, 255});
    blue_ = png(10, 10, {0, 0, 255, 255});
    source_ = capture("art/icon.png", red_);
    target_ = capture("art/icon.png", blue_);
  }
  // The default rectangles are the top left and the bottom right quarter, one written as an object
  // and one as an array of x, y, width and height, so both forms are read. A key in extra replaces
  // the whole value; giving rects drops both defaults.
  nlohmann::json merge_args(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json a = args({{"fileName", "art/icon.png"},
                             {"sourceVersionId", source_},
                             {"targetVersionId", target_},
                             {"rects", nlohmann::json::parse(R"([{"x":0,"y":0,"width":0.5,"height":0.5},)"
                                                             R"([0.5,0.5,0.5,0.5]])")}});
    a.update(extra);
    return a;
  }
  std::string working() { return testing::slurp(drive_folder() / "art/icon.png"); }
  std::string red_, blue_, source_, target_;
};

TEST_F(RasterRegionMergeTest, TwoRegionsWriteTheMergedPictureAndRecordTheMergeVersion) {
  auto reply = ok("history_merge_raster_region", merge_args());
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["mergedRegionCount"], 2);
  EXPECT_EQ(reply["saveMode"], "new_version");
  EXPECT_EQ(reply["branchId"], "main");
  ASSERT_TRUE(reply["backupVersionId"].is_string());
  const std::string merged_id = reply["versionId"];

  const std::string merged = working();
  // Half of 10 pixels is 5, so the regions cover 0 to 4 and 5 to 9 in both directions. Pixels 1,1
  // and 8,8 lie in them and are red; 8,1 lies in neither and keeps the target's blue.
  EXPECT_EQ(pixel(merged, 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(merged, 8, 8), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(merged, 8, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));

  const auto doc = history_of("art/icon.png");
  const auto version = version_in(doc, merged_id);
  ASSERT_TRUE(version);
  // The target is the first parent, the version the picture was merged into, and the source is the
  // second.
  EXPECT_EQ(version->parent_ids, (std::vector<std::string>{target_, source_}));
  EXPECT_EQ(version->commit_kind, std::optional<std::string>("merge"));
  EXPECT_EQ(version->summary, std::optional<std::string>("기본 흐름의 선택 영역 2개를 기본 흐름에 부분 병합했어요."));
  ASSERT_TRUE(version->semantic_operations && !version->semantic_operations->empty());
  const nlohmann::json& op = version->semantic_operations->front();
  EXPECT_EQ(op["opType"], "merge_region_selection");
  EXPECT_EQ(op["label"], "operation:부분 병합 · 선택 영역 2개");
  EXPECT_EQ(op["regionCount"], 2);
  EXPECT_TRUE(op["selectionPreset"].is_null());
  // The stored version and the working file must be the same bytes, not just the same picture.
  EXPECT_EQ(content_of("art/icon.png", merged_id), merged);
  // The protective version holds what the working file had before the merge wrote to it.
  EXPECT_EQ(content_of("art/icon.png", reply["backupVersionId"]), blue_);

  auto metas = activity_of("history.region_merge");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0]["historyEventId"], merged_id);
  EXPECT_EQ(metas[0]["semanticLayerCandidateCount"], 0);
  // Fixes the number of fields in the activity record, so an added or a lost one is noticed.
  EXPECT_EQ(metas[0].size(), 11u);
  // A merge that succeeds removes its temporary files in both places it may use: the private
  // folder and the folder of the picture.
  EXPECT_TRUE(leftover_merge_temporaries(desktop::private_temp_dir_path()).empty());
  EXPECT_TRUE(leftover_merge_temporaries(drive_folder() / "art").empty());
}

TEST_F(RasterRegionMergeTest, PresetsPickedLayersAndTheSameVersionTwice) {
  auto all = ok("history_merge_raster_region",
                merge_args({{"selectionPreset", " all "},
                            {"semanticLayerCandidates",
                             nlohmann::json::parse(R"([{"layerId":"l1","label":" Logo ","kind":"layer"}])")}}));
  ASSERT_TRUE(all.is_object()) << all.dump();
  auto doc = history_of("art/icon.png");
  auto ops = *version_in(doc, all["versionId"])->semantic_operations;
  // The region operation comes first and the picked layer after it.
  ASSERT_EQ(ops.size(), 2u);
  // The preset "all" changes the wording from selected regions to changed regions, and the count
  // stays. The spaces around it are trimmed before it is matched and stored.
  EXPECT_EQ(ops[0]["label"], "operation:부분 병합 · 변화 영역 2개");
  EXPECT_EQ(ops[0]["selectionPreset"], "all");
  EXPECT_EQ(ops[1]["opType"], "merge_layer_selection");
  EXPECT_EQ(ops[1]["label"], "change:선택 레이어 · Logo");

  // For text and asset the label names the kind of candidate and leaves out the count of 3.
  EXPECT_EQ(semantic_merge::region_merge_label(std::string("text"), 3), "operation:부분 병합 · 텍스트 후보");
  EXPECT_EQ(semantic_merge::region_merge_label(std::string("asset"), 3), "operation:부분 병합 · 에셋 후보");
  // Presets are matched with their case, so "All" is treated as an unknown one and gets the plain
  // wording for regions with the count.
  EXPECT_EQ(semantic_merge::region_merge_label(std::string("All"), 3), "operation:부분 병합 · 선택 영역 3개");

  // The source is set to the target, and one rectangle covers the whole picture.
  auto same = ok("history_merge_raster_region",
                 merge_args({{"sourceVersionId", target_}, {"rects", nlohmann::json::parse(R"([[0,0,1,1]])")}}));
  ASSERT_TRUE(same.is_object()) << same.dump();
  doc = history_of("art/icon.png");
  // The parents are compared only when the version in the reply carries a commit kind. The two
  // equal ids must then appear as a single parent.
  if (auto v = version_in(doc, same["versionId"]); v && v->commit_kind) {
    EXPECT_EQ(v->parent_ids, (std::vector<std::string>{target_}));
  }
}

TEST_F(RasterRegionMergeTest, ContinueRecordsOnANewBranchAndAFailingOneSwitchesBack) {
  auto reply = ok("history_merge_raster_region", merge_args({{"saveMode", " continue "}}));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  const std::string branch = reply["branchId"];
  EXPECT_TRUE(branch.starts_with("take/")) << branch;
  auto doc = history_of("art/icon.png");
  EXPECT_EQ(doc.active_branch_id, std::optional<std::string>(branch));
  // The version itself has to be recorded on the new branch; making that branch active is not
  // enough.
  EXPECT_EQ(version_in(doc, reply["versionId"])->branch_id, std::optional<std::string>(branch));

  // The merge version's store fails after the branch was made: the branch stays, the
  // branch active before is active again, and the working file holds the merge.
  ok("history_set_active_branch", args({{"fileName", "art/icon.png"}, {"branchId", "main"}}));
  testing::put(drive_folder() / "art/icon.png", png(10, 10, {255, 255, 0, 255}));  // its backup is stored first
  int stores = 0;
  // The counter lets the first store through, which is the protective version of the yellow
  // picture, and fails the second, which is the merge version. With stores at 1 there is no fault;
  // at 2 the disk is reported full.
  capture::set_store_fault_for_testing([&]() -> std::optional<IoError> {
    if (++stores < 2) return std::nullopt;
    return IoError::from_errno(ENOSPC);
  });
  const std::string code = rejected("history_merge_raster_region", merge_args({{"saveMode", "continue"}}));
  // The hook refers to the local counter, so it has to be cleared before the test ends, and before
  // anything else is stored.
  capture::set_store_fault_for_testing({});
  // ENOSPC from the store reaches the caller as this code.
  EXPECT_EQ(code, "disk_full");
  doc = history_of("art/icon.png");
  // A history that names no active branch counts as being on "main".
  EXPECT_EQ(doc.active_branch_id.value_or("main"), "main");
  size_t takes = 0;
  for (const auto& b : doc.branches) takes += b.branch_id.starts_with("take/");
  // One branch comes from the merge that succeeded and one from the merge that failed; the second
  // is kept, not rolled back.
  EXPECT_EQ(takes, 2u);
  // Red at 1,1, where the file was yellow, shows that the picture had been written before the
  // version failed to be stored. The yellow content is in the protective version.
  EXPECT_EQ(pixel(working(), 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

TEST_F(RasterRegionMergeTest, AFailedProtectiveVersionLeavesTheFileByteForByte) {
  // Puts a failure into the step that stores the protective version, the last point at which the
  // merge can stop with the working file unchanged.
  state().services->provide<history_commands::RestoreBackupFaults>(std::make_shared<FailingBackups>());
  const std::string before = working();
  const size_t versions = history_of("art/icon.png").versions.size();
  // The fault's own code, "io_error", is not passed on; the caller gets the code for a failed
  // protective version.
  EXPECT_EQ(rejected("history_merge_raster_region", merge_args()), "merge_backup_failed");
  EXPECT_EQ(working(), before);
  // Neither a merge version nor a partly stored protective one may be left in the history.
  EXPECT_EQ(history_of("art/icon.png").versions.size(), versions);
  EXPECT_TRUE(activity_of("history.region_merge").empty());
  EXPECT_TRUE(leftover_merge_temporaries(desktop::private_temp_dir_path()).empty());
}

TEST_F(RasterRegionMergeTest, RefusalsLeaveNoFileBranchOrVersion) {
  const std::string before = working();
  const size_t versions = history_of("art/icon.png").versions.size();
  struct Case {
    nlohmann::json extra;
    std::string expect;
  };
  // Each entry overrides one argument of a valid merge. A width of 0.0000001 on 10 pixels is a
  // millionth of a pixel and is refused as too thin. "art/anim.gif" has no captured versions, yet
  // the answer is about the format, so that check comes before the versions are looked up.
  const std::vector<Case> cases = {
      {{{"saveMode", "Continue"}}, "invalid_input"},
      {{{"sourceVersionId", "path:/etc/passwd"}}, "invalid_input"},
      {{{"fileName", "  "}}, "invalid_input"},
      {{{"rects", nlohmann::json::array()}}, "invalid_input"},
      {{{"rects", nlohmann::json::parse(R"([{"x":0,"y":0,"width":0.0000001,"height":1}])")}}, "invalid_input"},
      {{{"rects", nlohmann::json::parse(R"([{"x":0,"y":0}])")}}, "invalid_input"},
      {{{"selectionPreset", std::string(8193, 'p')}}, "invalid_input"},
      {{{"fileName", "art/anim.gif"}}, std::string(semantic_merge::kRasterMergeUnsupportedMessage)},
      {{{"targetVersionId", "ev_missing"}}, "version_not_found"},
      {{{"driveId", "drive-other"}}, "version_not_found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejected("history_merge_raster_region", merge_args(c.extra)), c.expect) << c.extra.dump();
  }
  // A candidate without a label is refused while the arguments are read, with a text that names
  // the field, so the message is searched instead of compared with a code.
  EXPECT_NE(rejected("history_merge_raster_region",
                     merge_args({{"semanticLayerCandidates", nlohmann::json::parse(R"([{"layerId":"a"}])")}}))
                .find("missing field `label`"),
            std::string::npos);
  // Without a working file the merge is refused, and it must not create the file from the merged
  // picture either.
  fs::remove(drive_folder() / "art/icon.png");
  EXPECT_EQ(rejected("history_merge_raster_region", merge_args()), "path_not_found");
  EXPECT_FALSE(fs::exists(drive_folder() / "art/icon.png"));
  testing::put(drive_folder() / "art/icon.png", before);
  EXPECT_EQ(history_of("art/icon.png").versions.size(), versions);
  // The one branch is the one the captures were made on, so none of the refusals above made a
  // branch first.
  EXPECT_EQ(history_of("art/icon.png").branches.size(), 1u);
  EXPECT_TRUE(leftover_merge_temporaries(desktop::private_temp_dir_path()).empty());
}

TEST_F(RasterRegionMergeTest, AWebdavDriveIsRefusedWithItsMessage) {
  Drive local;
  local.id = testing::kEditsDrive;
  // The drive has a local folder, so the refusal rests on its type alone, which is recognised in
  // mixed case.
  local.type = "WebDAV";
  local.local_mount_path = drive_folder().string();
  register_drives({local});
  EXPECT_EQ(rejected("history_merge_raster_region", merge_args()),
            std::string(semantic_merge::kRegionMergeLocalOnlyMessage));
  Drive folderless;
  folderless.id = testing::kEditsDrive;
  folderless.type = "local";
  // A drive of the local type without a folder passes the type check and is refused later, with a
  // different code.
  register_drives({folderless});
  EXPECT_EQ(rejected("history_merge_raster_region", merge_args()), "restore_not_supported");
}

}  // namespace
}  // namespace kelvo
