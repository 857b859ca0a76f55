// kelvo-psd-layers FILE: the adapter hint list of a Photoshop document, one JSON object
// a line, as a captured version of it would keep; or, when its layers cannot all be
// read, the reader's code ("psd_truncated", ...) alone. A developer's tool: nothing is
// written, and it is not installed.
#include <cstdio>
#include <string>

#include "analysis/psd/adapter_hint_list.h"
#include "analysis/psd/psd_file_window.h"
#include "analysis/psd/psd_layer_analysis.h"

int main(int argc, char** argv) {
  using namespace kelvo::analysis::psd;
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvo-psd-layers FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  if (!is_psd_adapter_file(path)) {
    std::fprintf(stderr, "kelvo-psd-layers: %s is not named .psd or .psb\n", path.c_str());
    return 2;
  }
  auto file = open_psd_file(path);
  if (!file) {
    std::printf("%s\n", file.error().c_str());
    return 1;
  }
  std::string code;
  const auto analysis = analyze_psd_layers(path, *file, std::nullopt, std::nullopt, &code);
  if (!code.empty()) {
    std::printf("%s\n", code.c_str());
    return 1;
  }
  for (const nlohmann::json& op : adapter_hint_objects(*analysis)) std::printf("%s\n", op.dump().c_str());
  return 0;
}
