// The merge commands through kelvo-invoke on captured versions, each call a process of
// its own with a private home: two PNG versions merged by regions write the merged
// picture and record the merge version; two Photoshop versions answer layer candidates;
// a layer merge of two Photoshop versions opens the target and the reference copy in
// the Photoshop entry the desktop lists and leaves the pending session.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "previews/image_decode.h"
#include "previews/png_codec.h"
#include "support/process_run.h"
#include "support/psd_test_layers.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Commands in one test share state through the files under home_ alone, since each invoke starts a
// fresh process. A version captured by one call is therefore visible to the next only if it
// reached the disk, which is what these tests rely on.
class MergeInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertion ends the setup here if the binary cannot answer a plain command with this
    // home, so a broken launch shows up before the drive is registered.
    ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);
    ASSERT_TRUE(register_only_drive(data_root(), mounted_local_drive("studio", "Studio", studio())));
  }
  // opener_apps is a comma-separated list of extension=desktop entry pairs, for example
  // "psd=gimp.desktop", and stands in for the applications the desktop lists. The default lists
  // none.
  ProcessRun invoke(const std::string& name, const nlohmann::json& args, const std::string& opener_apps = "") {
    // The arguments travel as one JSON string. HOME and the four XDG folders all point below
    // home_, so the process reads and writes its data, settings, cache and runtime files there
    // instead of in the account that runs the tests.
    return run_process({KELVO_INVOKE_PATH, name, args.dump()},
                       {"KELVO_INVOKE_OPENER_APPS=" + opener_apps, "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                        "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                        "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                        "XDG_RUNTIME_DIR=" + (home_.path() / "run").string(), "HOME=" + home_.path().string(),
                        "KELVO_INVOKE_MEMORY_KEYRING=1"},
                       home_.path());
  }
  // For calls that should succeed. A non-zero exit is recorded with the command's error text but
  // does not stop the test, and the reply is then null JSON; that is why the tests assert an
  // object before reading fields.
  nlohmann::json invoked(const std::string& name, const nlohmann::json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }
  // Writes the content as the working file, then captures it. A second call with the same file
  // name replaces the working file, so the version captured last is also what lies in the folder.
  // A reply without an id gives an empty string.
  std::string checkpoint(const std::string& file, const std::string& content) {
    put(studio() / file, content);
    return invoked("history_create_user_checkpoint", {{"driveId", "studio"}, {"fileName", file}})
        .value("id", std::string());
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path studio() const { return home_.path() / "Studio"; }
  TempFolder home_;
};

std::string solid_png(std::array<uint8_t, 4> colour) {
  previews::RgbaImage image;
  image.width = image.height = 8;
  // Four bytes per pixel in RGBA order: 8 * 8 * 4 = 256 bytes, with pixel i starting at byte i *
  // 4.
  image.pixels.resize(8 * 8 * 4);
  for (size_t i = 0; i < 64; ++i) std::memcpy(&image.pixels[i * 4], colour.data(), 4);
  return previews::encode_png_rgba(image).value();
}

TEST_F(MergeInvokeTest, RasterRegionMergeOfTwoPngs) {
  // The order matters: red is captured first and becomes the source, green is captured last and is
  // both the target and the working file when the merge starts.
  const std::string source = checkpoint("icon.png", solid_png({255, 0, 0, 255}));
  const std::string target = checkpoint("icon.png", solid_png({0, 255, 0, 255}));
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(target.empty());
  // Rectangles are fractions of the picture. Here x 0 and width 0.5 of 8 pixels cover columns 0 to
  // 3, and height 1 covers all rows, so the left half comes from the source.
  auto reply = invoked("history_merge_raster_region",
                       {{"driveId", "studio"},
                        {"fileName", "icon.png"},
                        {"sourceVersionId", source},
                        {"targetVersionId", target},
                        {"rects", nlohmann::json::parse(R"([{"x":0,"y":0,"width":0.5,"height":1}])")}});
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  auto image = previews::decode_image(slurp(studio() / "icon.png")).value().image;
  EXPECT_EQ(image.pixels[0], 255);                    // left half: the source's red
  // Byte 7 * 4 + 1 = 29 is the green channel of the last pixel in the first row, outside the
  // merged half.
  EXPECT_EQ(image.pixels[(7) * 4 + 1], 255);          // right half: the target's green
  // The history is read by another process, so the merge version must have been stored, not just
  // reported in the reply.
  const auto history = invoked("get_local_history", {{"driveId", "studio"}, {"fileName", "icon.png"}})["history"];
  bool found = false;
  for (const auto& v : history["versions"]) {
    if (v["id"] != reply["versionId"]) continue;
    found = true;
    EXPECT_EQ(v["commitKind"], "merge");
    // The target comes first among the parents, because the merge builds on it; the source is the
    // second parent.
    EXPECT_EQ(v["parentIds"], nlohmann::json::array({target, source}));
  }
  // Without this check a history that lacks the version would pass, since the loop would simply
  // compare nothing.
  EXPECT_TRUE(found) << history.dump();
}

// Builds a 40x40 document in which "Logo" sits at 0,0 and other names at 20,20, each 20x20. The
// two do not overlap, and "Background" has the same place and size whichever list it appears in.
std::string psd_with(const std::vector<std::string>& names) {
  std::vector<PsdTestLayer> layers;
  for (const auto& name : names) {
    PsdTestLayer layer;
    layer.name = name;
    layer.x = layer.y = name == "Logo" ? 0 : 20;
    layer.width = 20;
    layer.height = 20;
    layers.push_back(layer);
  }
  return make_test_layered_psd(40, 40, layers);
}

TEST_F(MergeInvokeTest, MergeHintsOfTwoPsdVersionsAnswerLayerCandidates) {
  const std::string source = checkpoint("poster.psd", psd_with({"Logo", "Background"}));
  const std::string target = checkpoint("poster.psd", psd_with({"Background"}));
  auto reply = invoked("history_get_adapter_merge_hints", {{"driveId", "studio"},
                                                           {"fileName", "poster.psd"},
                                                           {"sourceVersionId", source},
                                                           {"targetVersionId", target}});
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  // "Background" is identical in both versions, so the one candidate is the layer the source has
  // and the target lacks.
  ASSERT_EQ(reply["layerCandidates"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["layerCandidates"][0]["layerName"], "Logo");
}

// The opener's calls kelvo-invoke printed on standard error, in order.
std::vector<nlohmann::json> opener_calls(const std::string& err) {
  std::vector<nlohmann::json> calls;
  size_t at = 0;
  while ((at = err.find("opener [", at)) != std::string::npos) {
    const size_t end = err.find('\n', at);
    // Skips the seven characters of "opener " so that the text parsed starts at the bracket, and
    // ends before the line break. Without a final line break the rest of the output is taken.
    calls.push_back(nlohmann::json::parse(err.substr(at + 7, end == std::string::npos ? end : end - at - 7)));
    // Searching goes on from the end of the line just read, so a bracket or the word "opener"
    // inside a path cannot start a second match on that line.
    at = end == std::string::npos ? err.size() : end;
  }
  return calls;
}

TEST_F(MergeInvokeTest, ALayerMergeOpensTheTargetAndTheReferenceCopyInPhotoshopAndLeavesTheSession) {
  const std::string source = checkpoint("poster.psd", psd_with({"Logo", "Background"}));
  const std::string target = checkpoint("poster.psd", psd_with({"Background"}));
  const nlohmann::json args = {{"driveId", "studio"},
                               {"fileName", "poster.psd"},
                               {"sourceVersionId", source},
                               {"targetVersionId", target},
                               {"saveMode", "new_version"}};
  // With GIMP as the one listed application the command must refuse before it writes: no opening
  // is printed and no session file exists afterwards.
  auto none = invoke("history_open_semantic_merge_in_default_app", args, "psd=gimp.desktop");
  EXPECT_NE(none.exit_code, 0);
  EXPECT_NE(none.err.find("Adobe Photoshop"), std::string::npos) << none.err;
  EXPECT_TRUE(opener_calls(none.err).empty());
  EXPECT_FALSE(fs::exists(data_root() / "Metadata/pending_semantic_merge.json"));

  // GIMP is listed first again, so picking the first entry for the type would fail here; the
  // Photoshop entry has to be recognised.
  auto run = invoke("history_open_semantic_merge_in_default_app", args, "psd=gimp.desktop,psd=adobe-photoshop-2025.desktop");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto reply = nlohmann::json::parse(run.out);
  EXPECT_EQ(reply["saveMode"], "new_version");
  EXPECT_EQ(reply["referenceOpened"], true) << reply.dump();
  const auto calls = opener_calls(run.err);
  ASSERT_EQ(calls.size(), 2u) << run.err;
  // A recorded call is an array of the action, the desktop entry and the path. Both paths must
  // exist after the process has ended, because the application reads them later.
  for (const auto& call : calls) {
    EXPECT_EQ(call[0], "open-with");
    EXPECT_EQ(call[1], "adobe-photoshop-2025.desktop");
    EXPECT_TRUE(fs::exists(call[2].get<std::string>())) << call.dump();
  }
  // Different paths show that the reference copy is a file of its own and not the target opened
  // twice.
  EXPECT_NE(calls[0][2], calls[1][2]);
  // The session file outlives the command, and its ids must match the two captured versions in the
  // right roles.
  const auto session = nlohmann::json::parse(slurp(data_root() / "Metadata/pending_semantic_merge.json"));
  EXPECT_EQ(session.value("sourceVersionId", ""), source) << session.dump();
  EXPECT_EQ(session.value("targetVersionId", ""), target) << session.dump();
}

}  // namespace
}  // namespace kelvo::testing
