// The UXP plug-ins of Photoshop and Premiere Pro: the install run that decides whether
// the host's installed copy is current and, when not, installs the carried package
// (".ccx") through Adobe's installer tool ("UPIA"), and the status the interface is
// shown. Both hosts do the same work; their differences are their profiles.
//
// A run leaves a version marker and a digest marker under the installers' data root,
// so that the next run can decide without calling UPIA ("already_synced_fast_path").
// Runs block (child processes) and belong on the blocking pool; one run of a host
// holds the host's install lock throughout.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugin_installers/installer_command.h"
#include "plugin_installers/installer_files.h"

namespace kelvo::plugin_installers {

// What tests may change about a run: the time limit of each UPIA call.
struct InstallerOptions {
  std::chrono::milliseconds command_limit = kCommandTimeLimit;
};

struct UxpHostProfile {
  InstallHost host;
  const char* skip_variable;
  const char* force_variable;
  const char* package_variable;
  std::string_view package_prefix;
  std::vector<std::string> image_names;
  std::string_view display_name;    // argument of UPIA's --remove
  std::string_view plugin_id;       // the installed folder is "<id>_<version>"
  std::vector<std::string> listing_texts;  // sought in the lower-cased listing
  std::string_view version_marker;
  std::string_view digest_marker;
  std::string_view log_file;
  std::string_view running_status;
  std::string_view running_message;
  std::string_view running_line;
  std::string_view note_line;
  std::string_view startup_line;
  bool compares_installed_copy;  // Premiere Pro: the installed copy against the package
};

const UxpHostProfile& photoshop_profile();
const UxpHostProfile& premiere_profile();

// The install run. A result object ("skipped_env", the host's running status,
// "already_installed", "installed", "upgraded") or an error text: "no_bundled_ccx",
// "no_upia", "upia_list_timeout_skip_install" (Photoshop), "upia_install_timeout",
// "upia_spawn_failed|…", "upia_install_failed|<output>", or the lock's code.
Result<nlohmann::json> install_uxp(const UxpHostProfile& host, const InstallerOptions& options = {});

// The status object ("skipped_no_ccx", "skipped_no_upia", "not_installed",
// "installed", "upgrade_available"). Changes nothing; never fails.
nlohmann::json uxp_install_status(const UxpHostProfile& host, const InstallerOptions& options = {});

// Runs the install and logs its outcome ("startup: <status>" or "startup: failed (<e>)").
void startup_check_uxp(const UxpHostProfile& host, const InstallerOptions& options = {});

// Pieces of the run, for the tests.
std::optional<std::filesystem::path> find_host_ccx(const UxpHostProfile& host);
std::optional<std::string> ccx_version_from_file_name(const UxpHostProfile& host, const std::filesystem::path& ccx);
std::optional<std::filesystem::path> find_installed_plugin_bootstrap(const UxpHostProfile& host);
bool installed_plugin_needs_repair(const UxpHostProfile& host);
bool upia_output_lists_plugin(const UxpHostProfile& host, std::string_view listing);
// The top-level "version" of a manifest's JSON text when it is a non-blank string.
std::optional<std::string> manifest_json_version(std::string_view text);
// Premiere Pro: the installed copy differs from the package (manifest version or the
// digest of dist/panel-app.js).
bool premiere_installed_copy_differs(const std::filesystem::path& ccx);

}  // namespace kelvo::plugin_installers
