// The Illustrator extension: the carried ZIP package ("kelvo-illustrator-cep-<v>.zip")
// unpacked into the CEP extensions folder of the Adobe hosts' roaming folder, kept
// current at every start by its version and digest markers, and its status.
//
// Replacing an installation is atomic: the package is unpacked in-process into a
// private staging folder beside the extension folder, judged (CSXS/manifest.xml at
// its top), then the old folder is renamed aside, the new one renamed in and the old
// one removed. A failure leaves the previous installation as it was and no staging
// folder behind. One run holds Illustrator's install lock throughout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "plugin_installers/package_zip.h"

namespace kelvo::plugin_installers {

struct CepInstallOptions {
  // The host bridge's discovery file the fresh extension is given a copy of (mode
  // 0600) when it lacks one; none: no copy.
  std::optional<std::filesystem::path> bridge_discovery_file;
  // Test seam: called after each unpacked file.
  UnpackStep after_each_unpacked_file;
};

// The package: KELVO_ILLUSTRATOR_CEP_PATH (trimmed, an existing file), else the
// carried one; none without either.
std::optional<std::filesystem::path> find_illustrator_cep_zip();
// The version in the package's file name, or none.
std::optional<std::string> cep_zip_version(const std::filesystem::path& zip);
// CSXS/manifest.xml and index.html are regular files in the extension folder.
bool cep_extension_healthy();

// The install run: a result object ("skipped_env", "already_installed", "installed",
// "upgraded") or an error text: "no_bundled_zip", "no_cep_extensions_dir",
// "staging_mkdir|…", "zip_unsafe_entry", "zip_too_large", "zip_open_failed",
// "unpack_failed|…", "zip_missing_manifest", "dest_parent|…", "replace_failed|…".
Result<nlohmann::json> install_illustrator_cep(const CepInstallOptions& options = {});

// The status object ("skipped_no_zip", "not_installed", "installed",
// "upgrade_available"). Changes nothing; never fails.
nlohmann::json illustrator_cep_status();

// Runs the install and logs its outcome.
void startup_check_illustrator_cep(const CepInstallOptions& options = {});

}  // namespace kelvo::plugin_installers
