// The plug-in installers' commands: the install retries and status queries of the
// three hosts (asynchronous: the work runs on the blocking pool, awaited with a
// deadline), the reveals of the carried packages (synchronous), and the start-up
// checks the setup step starts.
//
// The six asynchronous commands take no arguments (whatever is sent is ignored) and
// answer the installer's object unchanged (the three status objects with one member
// more, "hostInstalled": whether an installation of the host application is found), its error text, their time-out code when
// the deadline passes first (the work then goes on to its end: markers and logs are
// as complete as after a waited-for run), or their join prefix and the failure when
// the work throws.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "plugin_installers/uxp_installer.h"

namespace kelvo::plugin_installers {

// The wait bounds and the UPIA time limit; installed in the services with provide()
// (tests shorten them), else the defaults.
struct PluginCommandSettings {
  std::chrono::milliseconds install_wait{15000};
  std::chrono::milliseconds status_wait{12000};
  InstallerOptions installer;
};

// One of the six commands: its work, bound and codes.
struct PluginJob {
  std::function<Result<nlohmann::json>()> work;
  std::chrono::milliseconds bound;
  std::string timeout_code;  // "<host>_plugin_<install|status>_timeout"
  std::string join_prefix;   // the same with "_timeout" replaced by "_join|"
};

// Runs `job` on the services' blocking pool and answers as the commands do.
CommandReply answer_plugin_job(const Services& services, PluginJob job);

// The six commands' jobs for a state (none: no data root, no bridge copy).
PluginJob retry_photoshop_plugin_install_job(const AppState* state);
PluginJob get_photoshop_plugin_install_status_job(const AppState* state);
PluginJob retry_premiere_plugin_install_job(const AppState* state);
PluginJob get_premiere_plugin_install_status_job(const AppState* state);
PluginJob retry_illustrator_plugin_install_job(const AppState* state);
PluginJob get_illustrator_plugin_install_status_job(const AppState* state);

// Shows the host's carried package in the file manager: {"ccxPath": …} or
// {"zipPath": …}. Errors: "no_bundled_ccx" / "no_bundled_zip", "open_failed|<error>".
Result<nlohmann::json> reveal_bundled_photoshop_ccx(AppState& state);
Result<nlohmann::json> reveal_bundled_premiere_ccx(AppState& state);
Result<nlohmann::json> reveal_bundled_illustrator_cep(AppState& state);

// Starts, once, the three start-up checks (Photoshop, Premiere Pro, Illustrator) as
// blocking jobs of the state's services; each logs its own outcome.
void start_plugin_startup_checks(const std::shared_ptr<AppState>& state);

}  // namespace kelvo::plugin_installers
