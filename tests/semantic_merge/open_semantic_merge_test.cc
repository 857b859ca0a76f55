// Opening a merge in Photoshop with a recording opener: the arguments refused before
// anything is written, the Photoshop entry found among the listed applications, the
// preparation's request, the two openings, and the undo of a failed step.
#include "semantic_merge/commands/open_semantic_merge.h"

#include <gtest/gtest.h>

#include "history_commands/open/open_commands_fixture.h"
#include "os/applications/file_applications.h"
#include "support/scoped_environment.h"
#include "support/test_files.h"

namespace kelvo::semantic_merge {
namespace {

namespace fs = std::filesystem;

// Fails the opening of reference copies only.
class ReferenceFailingOpener final : public RecordingDesktopOpener {
 public:
  // The base call runs first, so the attempt is recorded even when this class then reports a
  // failure. rfind with position 0 matches the prefix at the start of the name only, and other
  // files open as usual.
  Status open_with_desktop_id(const fs::path& path, const std::string& desktop_id) override {
    auto status = RecordingDesktopOpener::open_with_desktop_id(path, desktop_id);
    if (path.filename().string().rfind("KELVON_semantic_merge_", 0) == 0) return failure("open_failed");
    return status;
  }
};

class OpenSemanticMergeTest : public testing::OpenCommandsTest {
 protected:
  // The entries before the real Photoshop are near misses: another editor, and a product whose
  // name also contains "Photoshop". The entry for psb differs from the one for psd, so a lookup
  // with the wrong extension gives the wrong id.
  OpenSemanticMergeTest() {
    opener_->add_app("psd", {"org.gimp.GIMP.desktop", "GNU Image Manipulation Program"});
    opener_->add_app("psd", {"photoshop-elements.desktop", "Adobe Photoshop Elements"});
    opener_->add_app("psd", {"wine-Adobe Photoshop 2024.desktop", "Adobe Photoshop 2024"});
    opener_->add_app("psb", {"photoshop.desktop", "Photoshop"});
  }

  OpenSemanticMergeArgs args(const std::string& file = "poster.psd") {
    OpenSemanticMergeArgs a;
    // The spaces around the drive id make the tests that use these arguments also check that it is
    // trimmed.
    a.drive_id = " " + drive_ + " ";
    a.file_name = file;
    // These version ids are not in any history. A test that expects the target to open must
    // replace target_version_id with a captured one.
    a.source_version_id = "v-source";
    a.target_version_id = "v-target";
    return a;
  }

  // A preparation that writes a session file and a reference copy, and notes its request.
  SemanticMergePreparer preparer(Status outcome = {}) {
    // The returned function keeps a reference to the fixture and its own copy of outcome, so it
    // can be used as long as the fixture lives.
    return [this, outcome](AppState& state, SemanticMergeRequest request, SemanticMergeBranches& branches)
               -> Result<SemanticMergePreparation> {
      // Noted before any outcome is decided, so requests_ counts the failed preparations too.
      requests_.push_back(request);
      branches.previous = "main";
      // The session file is written before the failure is returned. That gives the command
      // something to clean up when the preparation itself fails.
      testing::put(session_file(), "{}");
      if (!outcome.ok()) return failure(outcome.error());
      const fs::path copy = state.root / ("KELVON_semantic_merge_" + request.file_name);
      testing::put(copy, "copy");
      return SemanticMergePreparation{"v-backup", "main", copy};
    };
  }

  // Turns success into the text "ok", so a case that should be refused but is not fails with a
  // readable difference.
  std::string refused(OpenSemanticMergeArgs a) {
    auto r = open_semantic_merge_in_photoshop(*env_.state, std::move(a), preparer());
    return r.ok() ? std::string("ok") : r.error();
  }

  fs::path session_file() const { return root_.path() / "Metadata" / "pending_semantic_merge.json"; }

  // An empty list after a refused call shows that the command stopped before it reached the
  // preparation.
  std::vector<SemanticMergeRequest> requests_;
};

TEST_F(OpenSemanticMergeTest, ArgumentsRefusedBeforeAnythingIsWritten) {
  const std::string psd_only(kSemanticMergePsdOnlyText);
  struct Case {
    const char* name;
    void (*change)(OpenSemanticMergeArgs&);
    std::string want;
  };
  // Each case spoils one field of arguments that are otherwise acceptable, so the error can be
  // traced to that field. "photoshop.desktop" is a listed entry, but for psb and not for
  // poster.psd, and is refused for that reason.
  const Case cases[] = {
      {"save mode", [](auto& a) { a.save_mode = "Continue"; }, "invalid_input"},
      {"blank drive", [](auto& a) { a.drive_id = " "; }, "invalid_input"},
      {"long drive", [](auto& a) { a.drive_id = std::string(8193, 'd'); }, "invalid_input"},
      {"path id", [](auto& a) { a.source_version_id = "path:/x"; }, "invalid_input"},
      {"blank target", [](auto& a) { a.target_version_id = ""; }, "invalid_input"},
      {"tiff", [](auto& a) { a.file_name = "poster.tiff"; }, psd_only},
      {"no extension", [](auto& a) { a.file_name = "poster"; }, psd_only},
      {"long preset", [](auto& a) { a.selection_preset = std::string(8193, 'p'); }, "invalid_input"},
      {"a path as application", [](auto& a) { a.application = "/usr/bin/gimp"; }, "invalid_input"},
      {"a command line as application", [](auto& a) { a.application = "sh -c 'touch x'"; }, "invalid_input"},
      {"an entry not listed for the type", [](auto& a) { a.application = "photoshop.desktop"; }, "invalid_input"},
      {"too many candidates",
       [](auto& a) {
         MergeSemanticLayerSelectionInput c;
         c.layer_id = "id";
         c.label = "l";
         c.kind = "asset";
         // The 129 candidates are complete and valid one by one, so their number is what is
         // refused.
         a.candidates = LayerSelectionInputs{std::vector(129, c)};
       },
       "invalid_input"},
  };
  for (const Case& c : cases) {
    OpenSemanticMergeArgs a = args();
    c.change(a);
    EXPECT_EQ(refused(a), c.want) << c.name;
  }
  // Checked once after all the cases: no refusal called the preparation, opened a file or left a
  // session behind.
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(opener_->calls().empty());
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(OpenSemanticMergeTest, ThePhotoshopEntryIsFoundAmongTheListedApplications) {
  // The extension is matched whatever its case, and an entry id with spaces and a year in the name
  // is accepted.
  EXPECT_EQ(find_photoshop_app(*opener_, "a.PSD")->desktop_id, "wine-Adobe Photoshop 2024.desktop")
      << "GIMP and Photoshop Elements are passed over";
  EXPECT_EQ(find_photoshop_app(*opener_, "Poster.PSB")->desktop_id, "photoshop.desktop");
  // Nothing is listed for png, which gives no entry instead of one registered for another type.
  EXPECT_FALSE(find_photoshop_app(*opener_, "a.png"));
  auto bare = std::make_shared<RecordingDesktopOpener>();
  bare->add_app("psd", {"org.gimp.GIMP.desktop", "GIMP"});
  // Takes the place of the fixture's opener as the service the command uses, so the Photoshop
  // entries added in the constructor are out of play from here on.
  env_.state->services->provide<DesktopOpener>(bare);
  // The lookup also finds the Adobe installation, which the desktop cannot start with
  // the document: the merge still says Photoshop was not found, and GIMP is not taken.
  testing::ScopedEnvironment vars;
  const fs::path program_files = root_.path() / "Program Files";
  testing::put(program_files / "Adobe" / "Adobe Photoshop 2024" / "Photoshop.exe", "MZ");
  vars.set("KELVO_ADOBE_PROGRAM_FILES", program_files.string());
  // The two are the GIMP entry and the installation just created. This shows that the lookup does
  // see Photoshop, so the empty result on the next line comes from passing that installation over.
  EXPECT_EQ(applications_for_file(bare->apps_for("a.psd"), "a.psd").size(), 2u);
  EXPECT_FALSE(find_photoshop_app(*bare, "a.psd"));
  EXPECT_EQ(refused(args()), std::string(kPhotoshopNotFoundText));
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(bare->calls().empty());
}

TEST_F(OpenSemanticMergeTest, TheTargetAndTheReferenceCopyOpenInPhotoshop) {
  const std::string target = capture("Poster.PSB", "layers v1");
  OpenSemanticMergeArgs a = args("Poster.PSB");
  a.target_version_id = " " + target + " ";
  // 1000 regions are cut down to 32, not refused, as the request below shows.
  a.preview_region_count = 1000;
  // A preset of spaces counts as no preset, and reaches the preparation as an empty optional
  // instead of an empty string.
  a.selection_preset = "  ";
  a.save_mode = " continue ";
  auto r = open_semantic_merge_in_photoshop(*env_.state, a, preparer());
  ASSERT_TRUE(r.ok()) << r.error();
  // The reply has four fields in sorted key order. The path of the reference copy is not among
  // them; the caller learns only whether it was opened.
  EXPECT_EQ(open_semantic_merge_result_value(*r).dump(),
            R"({"backupVersionId":"v-backup","branchId":"main","referenceOpened":true,"saveMode":"continue"})");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].preview_region_count, 32u);
  EXPECT_FALSE(requests_[0].auto_apply_requested);
  EXPECT_FALSE(requests_[0].selection_preset);
  EXPECT_EQ(requests_[0].drive_id, drive_);
  EXPECT_EQ(requests_[0].target_version_id, target);
  const auto calls = opener_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "open-with");
  EXPECT_EQ(calls[0][1], "photoshop.desktop");
  // The target opens first and the reference copy second. The path is the one the preparation
  // returned, passed on unchanged.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"open-with", "photoshop.desktop",
                                                (root_.path() / "KELVON_semantic_merge_Poster.PSB").string()}));
  EXPECT_TRUE(fs::exists(session_file())) << "the session stays for the plug-in";
}

TEST_F(OpenSemanticMergeTest, AGivenEntryIsUsedWithoutALookup) {
  const std::string target = capture("poster.psd", "layers v1");
  OpenSemanticMergeArgs a = args();
  a.target_version_id = target;
  // The entry is listed for psd, which is all that is asked of a given one; it need not be
  // Photoshop. It is used for both openings, and the spaces around it are trimmed.
  a.application = " org.gimp.GIMP.desktop ";
  auto r = open_semantic_merge_in_photoshop(*env_.state, a, preparer());
  ASSERT_TRUE(r.ok()) << r.error();
  const auto calls = opener_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][1], "org.gimp.GIMP.desktop");
  EXPECT_EQ(calls[1][1], "org.gimp.GIMP.desktop");
}

TEST_F(OpenSemanticMergeTest, AFailedTargetOpeningRemovesTheSession) {
  OpenSemanticMergeArgs a = args();
  // The preparation succeeds and writes the session, and the opening of the target then fails
  // because the version does not exist. The session must go, or it would wait for a document that
  // was not opened.
  a.target_version_id = "no-such-version";
  auto r = open_semantic_merge_in_photoshop(*env_.state, a, preparer());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "version_not_found");
  EXPECT_FALSE(fs::exists(session_file()));
  // The target is dealt with first, so its failure also means that the reference copy is not
  // opened.
  EXPECT_TRUE(opener_->calls().empty());

  // Here the preparation fails after writing the session file, so the cleanup has to cover this
  // step as well as the openings.
  auto failed = open_semantic_merge_in_photoshop(*env_.state, args(), preparer(failure("merge_backup_failed")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "merge_backup_failed") << "the preparation's error, unchanged";
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(OpenSemanticMergeTest, AFailedReferenceOpeningKeepsTheSession) {
  auto failing = std::make_shared<ReferenceFailingOpener>();
  failing->add_app("psd", {"photoshop.desktop", "Adobe Photoshop"});
  env_.state->services->provide<DesktopOpener>(failing);
  const std::string target = capture("poster.psd", "layers v1");
  OpenSemanticMergeArgs a = args();
  a.target_version_id = target;
  a.auto_apply_requested = true;
  auto r = open_semantic_merge_in_photoshop(*env_.state, a, preparer());
  // Once the target is open the merge can go on without the reference, so its failure is reported
  // in reference_opened and not as an error.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->reference_opened);
  EXPECT_TRUE(requests_.back().auto_apply_requested);
  // Both attempts are counted, since the failing opener records a call before it refuses it.
  EXPECT_EQ(failing->calls().size(), 2u);
  EXPECT_TRUE(fs::exists(session_file()));
}

TEST(LayerSelectionInputsArgument, ReadsTheListOrRejects) {
  const nlohmann::json one = {{"layerId", "a"}, {"label", "A"}, {"kind", "text"}};
  auto read = LayerSelectionInputs::from_json(nlohmann::json::array({one}));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->items.size(), 1u);
  // The item has an id but neither label nor kind, and it makes the whole list fail instead of
  // being skipped.
  EXPECT_FALSE(LayerSelectionInputs::from_json(nlohmann::json::array({{{"layerId", "a"}}})).ok());
}

}  // namespace
}  // namespace kelvo::semantic_merge
