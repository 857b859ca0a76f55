// The update check: the local test feed, the update feed asked over HTTPS, and the
// settings both read (the feed addresses, the public key the packages are signed with,
// how long a check may take, how the program tells it was installed by its package).
//
// The program uses the defaults; a test installs its own with
// services.provide<UpdaterSettings>() (a key of its own, a short bound, its own
// ownership answer). Nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_updates/update_feed.h"
#include "base/result.h"
#include "core/services.h"

namespace kelvo::app_updates {

struct UpdaterSettings {
  // The feed's release documents in the order asked; none: settings/service_addresses.h.
  std::optional<std::vector<std::string>> feed_urls;
  // Base64 of the two-line minisign public-key file (152 characters), a setting of the
  // build.
  std::string public_key_base64;
  // The running program's version.
  std::string running_version = installed_version_text();
  // How long check_desktop_app_update waits for the feed.
  std::chrono::milliseconds check_bound{20000};
  // How long a package download may take (package_download_timeout): this floor plus
  // `download_per_mib` for each MiB its host announces (256 KiB/s).
  std::chrono::milliseconds download_floor{60000};
  std::chrono::milliseconds download_per_mib{4000};
  // True when the Debian package "kelvo" installed `program` (dpkg-query -S).
  std::function<bool(const std::filesystem::path& program)> installed_by_package;
  // The running program's executable.
  std::filesystem::path program_path;
};

// The settings installed in `services`, else the defaults of the build.
UpdaterSettings updater_settings_of(const Services& services);

// The default answer of installed_by_package: dpkg-query names the package "kelvo" as
// the owner of `program`.
bool owned_by_kelvo_package(const std::filesystem::path& program);

// The test feed folder $XDG_DATA_HOME/app.kelvo.desktop/update-test and its two files.
struct LocalUpdateTestPaths {
  std::filesystem::path active;       // ".active", a marker
  std::filesystem::path latest_json;  // "latest.json"
};
LocalUpdateTestPaths local_update_test_paths();

// True when ".active" and "latest.json" both exist as regular files (not followed
// through a link to anything else; a folder does not count).
bool local_update_test_mode_active();

// In test mode, latest.json (a regular file of at most 64 KiB) read as a
// LocalLatestJson: its version, notes and pub_date as written, whatever the running
// version. None outside test mode and for a file that does not read. Never fails.
std::optional<DesktopAppUpdateInfo> check_local_update_test();

// Asks the feed addresses in order with GET (https only; http only to a loopback host;
// at most 64 KiB; User-Agent KELVO/<version>) and gives the first usable release that
// is newer than the running version by semantic-version precedence, none when an
// address answers 204 or the release is not newer. Errors: "update_platform_missing"
// when the release offers no package for this platform, "update_server_unreachable"
// when addresses were asked and none answered (no connection, no answer in time), else
// "Could not fetch a valid release JSON from the remote" when no address gave a usable
// document.
Result<std::optional<FeedRelease>> fetch_newer_release(const UpdaterSettings& settings);

// The check: the local test feed in test mode, else fetch_newer_release as the
// interface's record.
Result<std::optional<DesktopAppUpdateInfo>> check_desktop_app_update(const UpdaterSettings& settings);

}  // namespace kelvo::app_updates
