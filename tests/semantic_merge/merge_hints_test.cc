// The merge hints of two captured Photoshop versions through the real dispatcher:
// stored hints answer without any content read, content is analysed where they name
// no layer, and what is not a layered document or over the cap answers null.
#include "semantic_merge/commands/merge_hints.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "analysis/psd/adapter_hint_list.h"
#include "analysis/psd/psd_layer_analysis.h"
#include "history_commands/history_edits_fixture.h"
#include "support/psd_test_layers.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HistoryEditsTest;

std::string psd_with(const std::vector<std::string>& names) {
  std::vector<testing::PsdTestLayer> layers;
  for (const auto& name : names) {
    testing::PsdTestLayer layer;
    layer.name = name;
    layer.x = layer.y = name == "Logo" ? 0 : 30;  // a layer keeps its place in every version
    layer.width = 20;
    layer.height = 20;
    layers.push_back(layer);
  }
  return testing::make_test_layered_psd(64, 64, layers);
}

class MergeHintsTest : public HistoryEditsTest {
 protected:
  nlohmann::json hints_args(const std::string& file, const std::string& source, const std::string& target) {
    return args({{"fileName", file}, {"sourceVersionId", " " + source + " "}, {"targetVersionId", target}});
  }
  std::vector<std::string> candidate_names(const nlohmann::json& reply) {
    std::vector<std::string> names;
    for (const auto& c : reply["layerCandidates"]) names.push_back(c["layerName"]);
    return names;
  }
};

TEST_F(MergeHintsTest, ContentIsAnalysedWhereNoHintsWereStored) {
  const std::string source = capture("art/poster.PSB", psd_with({"Logo", "Background"}));
  const std::string target = capture("art/poster.PSB", psd_with({"Background"}));
  edit_history("art/poster.PSB", [](history::LocalHistory& doc) {
    for (auto& v : doc.versions) v.semantic_operations.reset();
  });
  auto reply = ok("history_get_adapter_merge_hints", hints_args("art/poster.PSB", source, target));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(candidate_names(reply), (std::vector<std::string>{"Logo"}));
  const auto& c = reply["layerCandidates"][0];
  EXPECT_EQ(c["change"], "source_only");
  EXPECT_EQ(c.size(), 9u);
  EXPECT_TRUE(reply["suggestion"].is_string());
}

TEST_F(MergeHintsTest, StoredHintsOnBothSidesAnswerWithoutTheSnapshots) {
  const std::string a = psd_with({"Logo", "Background"});
  const std::string b = psd_with({"Background"});
  const std::string source = capture("cover.psd", a);
  const std::string target = capture("cover.psd", b);
  edit_history("cover.psd", [&](history::LocalHistory& doc) {
    for (auto& v : doc.versions) {
      const std::string& bytes = v.id == source ? a : b;
      v.semantic_operations = analysis::psd::adapter_hint_objects(
          *analysis::psd::analyze_psd_layers("cover.psd", bytes, std::nullopt, std::nullopt));
    }
  });
  for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
    if (e.is_regular_file() && e.path().filename().string().starts_with(source)) fs::remove(e.path());
  }
  ASSERT_EQ(content_of("cover.psd", source), "") << "the source's snapshot is gone";
  auto reply = ok("history_get_adapter_merge_hints", hints_args("cover.psd", source, target));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(candidate_names(reply), (std::vector<std::string>{"Logo"}));
}

TEST_F(MergeHintsTest, NullForOtherFilesAndContentOverTheCap) {
  EXPECT_TRUE(ok("history_get_adapter_merge_hints", hints_args("logo.ai", "ev_a", "ev_b")).is_null());
  EXPECT_EQ(rejected("history_get_adapter_merge_hints", hints_args("x.psd", "path:ev_a", "ev_b")), "invalid_input");
  EXPECT_EQ(rejected("history_get_adapter_merge_hints", hints_args("x.psd", "ev_a", "  ")), "invalid_input");
  const std::string small = capture("big.psd", psd_with({"Logo"}));
  EXPECT_EQ(rejected("history_get_adapter_merge_hints", hints_args("big.psd", small, "ev_missing")),
            "version_not_found");
  std::string huge = psd_with({"Logo", "Extra"});
  huge.resize(semantic_merge::kMergeHintsContentCap + 1, '\0');
  const std::string large = capture("big.psd", huge);
  edit_history("big.psd", [&](history::LocalHistory& doc) {
    for (auto& v : doc.versions) {
      if (v.id == large) v.semantic_operations.reset();  // no layers stored: its content is needed
    }
  });
  const auto big = ok("history_get_adapter_merge_hints", hints_args("big.psd", large, small));
  // Over the cap its content is never analysed: its Extra layer is not offered (the
  // document hint the history keeps for it may still make an answer without layers).
  EXPECT_TRUE(big.is_null() || big["layerCandidates"].empty()) << big.dump().substr(0, 400);
}

}  // namespace
}  // namespace kelvo
