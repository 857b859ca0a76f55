/*
 * Builds the work behind the installer commands and leaves the running to a shared step. Each
 * install or status command becomes a PluginJob: a closure with its own copy of the options, a
 * wait bound and two error codes made from the host name. answer_plugin_job then runs that job and
 * turns its result into a reply. The reveal functions share one helper that hands the found
 * package to the desktop opener, and the start-up checks go straight to the services' blocking
 * pool.
 */
#include "plugin_installers/commands/plugin_install_commands.h"

#include <system_error>

#include "core/blocking_job.h"
#include "core/desktop_opener.h"
#include "os/applications/adobe_installations.h"
#include "plugin_installers/cep_installer.h"
#include "plugin_installers/installer_env.h"

namespace kelvo::plugin_installers {

namespace {

namespace fs = std::filesystem;

// Returns a copy, so a job built from it does not depend on the state. Without a state, services
// or provided settings, the defaults from the struct apply.
PluginCommandSettings settings_of(const AppState* state) {
  if (state && state->services) {
    if (auto* given = state->services->find<PluginCommandSettings>()) return *given;
  }
  return {};
}

CepInstallOptions cep_options_of(const AppState* state) {
  CepInstallOptions options;
  // With an empty root the option stays unset, so no path relative to the working directory is
  // formed.
  if (state && !state->root.empty()) options.bridge_discovery_file = state->root / "Metadata" / "host_bridge.json";
  return options;
}

PluginJob job(std::function<Result<nlohmann::json>()> work, std::chrono::milliseconds bound, std::string host,
              std::string kind) {
  // For "photoshop" and "install" the stem is "photoshop_plugin_install", giving
  // "photoshop_plugin_install_timeout" and "photoshop_plugin_install_join|".
  const std::string stem = host + "_plugin_" + kind;
  return {std::move(work), bound, stem + "_timeout", stem + "_join|"};
}

// The status with "hostInstalled": whether an installation of the host that opens
// files of `extension` is found (os/applications/adobe_installations.h), so the
// interface can say that the application itself is missing.
Result<nlohmann::json> with_host_installed(Result<nlohmann::json> status, const std::string& extension) {
  // An error passes through unchanged; the member can be added to an object only.
  if (status.ok() && status->is_object()) {
    (*status)["hostInstalled"] = !adobe_installations(extension, program_files_adobe_dirs()).empty();
  }
  return status;
}

Result<nlohmann::json> reveal(AppState& state, const std::optional<fs::path>& package, std::string_view missing,
                              std::string_view key) {
  // `missing` is the error text when no package was found, `key` the member name of the answer.
  if (!package) return failure(std::string(missing));
  std::error_code ec;
  fs::path absolute = fs::absolute(*package, ec);
  // When the absolute path cannot be formed, the path is tried as found.
  if (ec) absolute = *package;
  DesktopOpener* opener = state.services ? state.services->find<DesktopOpener>() : nullptr;
  if (!opener) return failure("open_failed|open_failed");
  auto shown = opener->reveal(absolute);
  if (!shown.ok()) return failure("open_failed|" + shown.error());
  // The answer shows the path as it was found, not the absolute one given to the opener.
  return nlohmann::json{{std::string(key), display_path(*package)}};
}

}  // namespace

CommandReply answer_plugin_job(const Services& services, PluginJob job) {
  // The job is taken by value and its parts are moved out, so it serves for one run.
  auto result = run_blocking_job_within<nlohmann::json>(services, std::move(job.work), job.bound,
                                                        std::move(job.timeout_code), std::move(job.join_prefix));
  if (!result.ok()) return CommandReply::rejected(result.error());
  // Compact output; the replace handler puts U+FFFD in place of invalid UTF-8, for instance from a
  // file name, where the default handler would throw.
  return CommandReply::resolved(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

PluginJob retry_photoshop_plugin_install_job(const AppState* state) {
  const PluginCommandSettings settings = settings_of(state);
  // The closure holds the options and not `state`, since the work may go on after the deadline has
  // been answered.
  return job([options = settings.installer] { return install_uxp(photoshop_profile(), options); },
             settings.install_wait, "photoshop", "install");
}

PluginJob get_photoshop_plugin_install_status_job(const AppState* state) {
  const PluginCommandSettings settings = settings_of(state);
  return job([options = settings.installer]() -> Result<nlohmann::json> {
               // The host lookup is part of the job, so status_wait covers it together with the
               // status query.
               return with_host_installed(uxp_install_status(photoshop_profile(), options), "psd");
             },
             settings.status_wait, "photoshop", "status");
}

PluginJob retry_premiere_plugin_install_job(const AppState* state) {
  const PluginCommandSettings settings = settings_of(state);
  return job([options = settings.installer] { return install_uxp(premiere_profile(), options); },
             settings.install_wait, "premiere", "install");
}

PluginJob get_premiere_plugin_install_status_job(const AppState* state) {
  const PluginCommandSettings settings = settings_of(state);
  return job([options = settings.installer]() -> Result<nlohmann::json> {
               return with_host_installed(uxp_install_status(premiere_profile(), options), "prproj");
             },
             settings.status_wait, "premiere", "status");
}

PluginJob retry_illustrator_plugin_install_job(const AppState* state) {
  // The options are worked out here, while `state` is at hand, and the closure keeps the copy.
  return job([options = cep_options_of(state)] { return install_illustrator_cep(options); },
             settings_of(state).install_wait, "illustrator", "install");
}

PluginJob get_illustrator_plugin_install_status_job(const AppState* state) {
  return job([]() -> Result<nlohmann::json> { return with_host_installed(illustrator_cep_status(), "ai"); },
             settings_of(state).status_wait,
             "illustrator", "status");
}

Result<nlohmann::json> reveal_bundled_photoshop_ccx(AppState& state) {
  return reveal(state, find_host_ccx(photoshop_profile()), "no_bundled_ccx", "ccxPath");
}

Result<nlohmann::json> reveal_bundled_premiere_ccx(AppState& state) {
  return reveal(state, find_host_ccx(premiere_profile()), "no_bundled_ccx", "ccxPath");
}

Result<nlohmann::json> reveal_bundled_illustrator_cep(AppState& state) {
  return reveal(state, find_illustrator_cep_zip(), "no_bundled_zip", "zipPath");
}

void start_plugin_startup_checks(const std::shared_ptr<AppState>& state) {
  // Without a state or its services there is no pool to run on, and nothing is started.
  if (!state || !state->services) return;
  const PluginCommandSettings settings = settings_of(state.get());
  Services& services = *state->services;
  // Each check gets its own copy of its options, and nothing here waits for a check or uses its
  // result.
  services.spawn_blocking([options = settings.installer] { startup_check_uxp(photoshop_profile(), options); });
  services.spawn_blocking([options = settings.installer] { startup_check_uxp(premiere_profile(), options); });
  services.spawn_blocking([options = cep_options_of(state.get())] { startup_check_illustrator_cep(options); });
}

}  // namespace kelvo::plugin_installers
