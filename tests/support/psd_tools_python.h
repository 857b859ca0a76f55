// psd-tools, the second reader the Photoshop tests compare against: the first system
// Python that imports it (python3-psd-tools), probed with a private home under `scratch`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/private_home.h"
#include "support/process_run.h"

namespace kelvo::testing {

inline std::optional<std::string> psd_tools_python(const std::filesystem::path& scratch) {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (!std::filesystem::exists(candidate)) continue;
    const auto probe = run_process({candidate, "-c", "import psd_tools"}, private_home_environment(scratch / "home"),
                                   scratch);
    if (probe.exit_code == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace kelvo::testing
