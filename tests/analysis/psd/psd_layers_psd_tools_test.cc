// The test writer's layered documents read by a second reader, psd-tools (when it is
// installed): the same names, groups, visibility and masks as the layer reader finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "analysis/psd/psd_byte_source.h"
#include "analysis/psd/psd_layer_records.h"
#include "support/private_home.h"
#include "support/process_run.h"
#include "support/psd_test_layers.h"
#include "support/psd_tools_python.h"
#include "support/temp_folder.h"

namespace kelvo::analysis::psd {
namespace {

using testing::PsdTestLayer;

PsdTestLayer pixels(std::string name, uint16_t compression) {
  PsdTestLayer layer;
  layer.name = std::move(name);
  layer.x = 4;
  layer.y = 6;
  layer.width = 24;
  layer.height = 12;
  layer.compression = compression;
  return layer;
}

// In file order, bottom first: the document the two readers compare.
std::vector<PsdTestLayer> compared_layers() {
  PsdTestLayer masked = pixels("Masked", 2);
  masked.mask = true;
  PsdTestLayer hidden = pixels("Hidden top", 0);
  hidden.hidden = true;
  const auto inner = testing::psd_test_group("Inner", {pixels("Deep 한글", 3)}, true);
  std::vector<PsdTestLayer> outer_children = {masked};
  outer_children.insert(outer_children.end(), inner.begin(), inner.end());
  const auto outer = testing::psd_test_group("Outer", outer_children);
  std::vector<PsdTestLayer> layers = {pixels("Background", 1)};
  layers.insert(layers.end(), outer.begin(), outer.end());
  layers.push_back(hidden);
  return layers;
}

TEST(PsdLayersPsdTools, ReadsTheSameNamesGroupsVisibilityAndMasks) {
  const testing::TempFolder scratch;
  const auto python = testing::psd_tools_python(scratch.path());
  if (!python) GTEST_SKIP() << "psd-tools is not installed (python3-psd-tools, scripts/install-deps.sh)";
  const std::string document = testing::make_test_layered_psd(64, 48, compared_layers());
  const auto file = scratch.path() / "layers.psd";
  std::ofstream(file, std::ios::binary) << document;
  const char* script = R"(
import sys
from psd_tools import PSDImage
def walk(group, path):
    for layer in group:
        print('/'.join(path) + '|' + layer.name + '|' + ('group' if layer.is_group() else 'pixel') + '|' +
              str(layer.visible) + '|' + str(layer.has_mask()))
        if layer.is_group():
            walk(layer, path + [layer.name])
walk(PSDImage.open(sys.argv[1]), [])
)";
  std::vector<std::string> env = testing::private_home_environment(scratch.path() / "home");
  env.push_back("PYTHONIOENCODING=utf-8");
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  const auto run = testing::run_process({*python, "-c", script, file.string()}, env, scratch.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string expected =
      "|Background|pixel|True|False\n"
      "|Outer|group|True|False\n"
      "Outer|Masked|pixel|True|True\n"
      "Outer|Inner|group|False|False\n"
      "Outer/Inner|Deep 한글|pixel|True|False\n"
      "|Hidden top|pixel|False|False\n";
  EXPECT_EQ(run.out, expected) << run.err;

  // The layer reader's view of the same bytes, told the same way: groups from their
  // folder records, walked from the top as the analysis walks them.
  PsdMemorySource source(document);
  const PsdLayerReading reading = read_psd_layers(source);
  ASSERT_EQ(reading.code, "");
  std::vector<std::string> lines;
  std::vector<std::string> path;
  for (auto it = reading.records.rbegin(); it != reading.records.rend(); ++it) {
    if (it->group_role == PsdGroupRole::closer) {
      path.pop_back();
      continue;
    }
    std::string joined;
    for (size_t i = 0; i < path.size(); ++i) joined += (i ? "/" : "") + path[i];
    const bool group = it->group_role == PsdGroupRole::opener;
    lines.push_back(joined + "|" + it->name + "|" + (group ? "group" : "pixel") + "|" +
                    (it->visible ? "True" : "False") + "|" + (it->mask_channels > 0 ? "True" : "False") + "\n");
    if (group) path.push_back(it->name);
  }
  // psd-tools lists bottom first within each group; the walk above goes top first.
  const std::vector<std::string> top_first = {
      "|Hidden top|pixel|False|False\n", "|Outer|group|True|False\n", "Outer|Inner|group|False|False\n",
      "Outer/Inner|Deep 한글|pixel|True|False\n", "Outer|Masked|pixel|True|True\n", "|Background|pixel|True|False\n"};
  EXPECT_EQ(lines, top_first);
}

}  // namespace
}  // namespace kelvo::analysis::psd
