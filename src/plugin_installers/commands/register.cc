/*
 * Binds the command names to their functions through two adapters. One turns a job builder into a
 * handler that builds the job at each call and answers with its outcome; the other calls a reveal
 * function directly and serialises its result. They differ when a call carries no state: jobs
 * still run with default settings, reveals are rejected.
 */
#include "plugin_installers/commands/register.h"

#include "plugin_installers/commands/plugin_install_commands.h"

namespace kelvo {

namespace {

using plugin_installers::PluginJob;

// An asynchronous command over its job: no argument is read, the state only lends
// its services (the blocking pool) and data root.
CommandHandler plugin_job_command(PluginJob (*make)(const AppState*)) {
  // Only the function pointer is captured. The job is built per call, so settings are looked up
  // then and not at registration.
  return [make](const CommandCall& call) {
    if (call.state) return plugin_installers::answer_plugin_job(*call.state->services, make(call.state.get()));
    // Without a state, a local Services object stands in, and the null pointer makes the builder
    // use default settings and no bridge file.
    Services detached;
    return plugin_installers::answer_plugin_job(detached, make(nullptr));
  };
}

CommandHandler reveal_command(Result<nlohmann::json> (*reveal)(AppState&)) {
  return [reveal](const CommandCall& call) {
    // A reveal takes the state by reference and finds its desktop opener there, so it cannot go on
    // without one.
    if (!call.state) {
      return CommandReply::rejected("state not managed for field `state` on command `" + std::string(call.name) + "`");
    }
    auto shown = reveal(*call.state);
    if (!shown.ok()) return CommandReply::rejected(shown.error());
    return CommandReply::resolved(shown->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
}

}  // namespace

void register_plugin_installer_commands(CommandTable& table) {
  using namespace plugin_installers;
  table.add("retry_photoshop_plugin_install", plugin_job_command(&retry_photoshop_plugin_install_job));
  table.add("get_photoshop_plugin_install_status", plugin_job_command(&get_photoshop_plugin_install_status_job));
  table.add("retry_premiere_plugin_install", plugin_job_command(&retry_premiere_plugin_install_job));
  table.add("get_premiere_plugin_install_status", plugin_job_command(&get_premiere_plugin_install_status_job));
  table.add("retry_illustrator_plugin_install", plugin_job_command(&retry_illustrator_plugin_install_job));
  table.add("get_illustrator_plugin_install_status", plugin_job_command(&get_illustrator_plugin_install_status_job));
  table.add("reveal_bundled_photoshop_ccx", reveal_command(&reveal_bundled_photoshop_ccx));
  table.add("reveal_bundled_premiere_ccx", reveal_command(&reveal_bundled_premiere_ccx));
  table.add("reveal_bundled_illustrator_cep", reveal_command(&reveal_bundled_illustrator_cep));
}

}  // namespace kelvo
