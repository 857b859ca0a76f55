#include "app_updates/commands/update_commands.h"

#include "app_updates/update_install.h"
#include "app_updates/updater.h"
#include "base/record_kit/record_io.h"
#include "core/blocking_job.h"

namespace kelvo::app_updates {

std::optional<DesktopAppUpdateInfo> check_local_update_test_command() { return check_local_update_test(); }

bool local_update_test_mode_active_command() { return local_update_test_mode_active(); }

std::string desktop_app_installed_version() {
  auto version = parse_semantic_version(installed_version_text());
  return version ? version->text() : installed_version_text();
}

CommandReply answer_update_check(const Services& services) {
  const UpdaterSettings settings = updater_settings_of(services);
  auto checked = run_blocking_job_within<std::string>(
      services,
      [settings]() -> Result<std::string> {
        auto info = check_desktop_app_update(settings);
        if (!info.ok()) return failure(info.error());
        return *info ? kit::to_json_compact(**info) : std::string("null");
      },
      settings.check_bound, "update_check_timeout", "update_check_join|");
  if (!checked.ok()) return CommandReply::rejected(checked.error());
  return CommandReply::resolved(*checked);
}

CommandReply answer_update_install(const Services& services) {
  const UpdaterSettings settings = updater_settings_of(services);
  std::shared_ptr<DesktopOpener> opener = services.find_shared<DesktopOpener>();
  auto installed = run_blocking_job<bool>(
      services,
      [settings, opener]() -> Result<bool> {
        auto done = install_desktop_app_update(settings, opener.get());
        if (!done.ok()) return failure(done.error());
        return true;
      },
      "update_install_join");
  if (!installed.ok()) return CommandReply::rejected(installed.error());
  return CommandReply::resolved("null");
}

}  // namespace kelvo::app_updates
