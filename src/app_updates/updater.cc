/*
 * Finds out whether a release newer than the running program is on offer. check_desktop_app_update
 * lets the local test files decide when they are there and otherwise asks the feed through
 * fetch_newer_release, which goes through the addresses until one settles the question. A result
 * is a failure, an empty optional (nothing newer) or the release. fetch_newer_release does not
 * look at the test files, so a caller that uses it directly gets the real feed even in test mode.
 */
#include "app_updates/updater.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "cloud/cloud_http.h"
#include "os/folders/known_folders.h"
#include "plugin_installers/installer_command.h"
#include "settings/service_addresses.h"

#ifndef KELVO_UPDATE_PUBLIC_KEY
#define KELVO_UPDATE_PUBLIC_KEY ""
#endif

namespace kelvo::app_updates {

namespace {

// Bounds both the feed's answer and the local test file.
constexpr uint64_t kFeedCap = 64 * 1024;
constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
// Every address asked went unanswered (no connection, no answer in time).
constexpr std::string_view kServerUnreachable = "update_server_unreachable";

// lstat describes the link itself, so a symbolic link is refused even when it leads to a regular
// file.
bool is_regular_file_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

UpdaterSettings updater_settings_of(const Services& services) {
  // Installed settings are taken whole: a member left unset there is not filled in from the
  // defaults below.
  if (const UpdaterSettings* installed = services.find<UpdaterSettings>()) return *installed;
  UpdaterSettings settings;
  settings.public_key_base64 = KELVO_UPDATE_PUBLIC_KEY;
  settings.installed_by_package = owned_by_kelvo_package;
  std::error_code ec;
  // If the link cannot be read the path stays empty, which owned_by_kelvo_package answers with
  // false.
  settings.program_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return settings;
}

bool owned_by_kelvo_package(const std::filesystem::path& program) {
  // dpkg-query -S takes a pattern, and one that does not begin with "/" matches anywhere in a
  // path, so a bare name could find other packages' files.
  if (program.empty() || !program.is_absolute()) return false;
  auto outcome = plugin_installers::run_installer_command("/usr/bin/dpkg-query", {"-S", program.string()},
                                                          std::chrono::milliseconds(10000));
  if (!outcome.ok() || outcome->exit_code != 0) return false;
  // One line per path: "<package>[:<arch>][, <package>...]: <path>".
  const std::string suffix = ": " + program.string();
  size_t at = 0;
  while (at < outcome->out.size()) {
    const size_t end = std::min(outcome->out.find('\n', at), outcome->out.size());
    const std::string_view line = std::string_view(outcome->out).substr(at, end - at);
    at = end + 1;
    // Requires the whole path after ": ", so a line about another file that the pattern also
    // matched is passed over.
    if (!line.ends_with(suffix)) continue;
    std::string_view owners = line.substr(0, line.size() - suffix.size());
    // For "kelvo:amd64, other: <path>" the owners are "kelvo:amd64, other"; the first turn cuts
    // "kelvo:amd64" at the colon and finds "kelvo". A name without a colon is kept whole, since
    // substr accepts npos as a length.
    while (!owners.empty()) {
      const size_t comma = std::min(owners.find(", "), owners.size());
      std::string_view name = owners.substr(0, comma);
      name = name.substr(0, name.find(':'));
      if (name == "kelvo") return true;
      // The last owner has no ", " after it, so the step is held to what is left; removing more
      // than the view holds is undefined.
      owners.remove_prefix(std::min(comma + 2, owners.size()));
    }
  }
  return false;
}

LocalUpdateTestPaths local_update_test_paths() {
  const std::filesystem::path folder = roaming_app_data_dir() / "update-test";
  return {folder / ".active", folder / "latest.json"};
}

bool local_update_test_mode_active() {
  const LocalUpdateTestPaths paths = local_update_test_paths();
  return is_regular_file_no_follow(paths.active) && is_regular_file_no_follow(paths.latest_json);
}

std::optional<DesktopAppUpdateInfo> check_local_update_test() {
  if (!local_update_test_mode_active()) return std::nullopt;
  // The file may vanish or change after the mode test above; a read that fails then gives no
  // update rather than an error.
  auto text = read_file_capped_at(local_update_test_paths().latest_json, kFeedCap);
  if (!text.ok()) return std::nullopt;
  auto latest = kit::read_json_text<LocalLatestJson>(*text);
  if (!latest.ok()) return std::nullopt;
  return DesktopAppUpdateInfo{latest->version, latest->notes, latest->pub_date, std::nullopt};
}

Result<std::optional<FeedRelease>> fetch_newer_release(const UpdaterSettings& settings) {
  // A list that is set but empty stays empty: no address is asked, and the call ends with
  // kNoValidRelease.
  const std::vector<std::string> urls = settings.feed_urls ? *settings.feed_urls : update_feed_urls();
  auto running = parse_semantic_version(settings.running_version);
  bool platform_missing = false;
  bool asked = false, answered = false;
  for (const std::string& url : urls) {
    // Skipped before `asked` is set, so a list of refused addresses alone is not reported as an
    // unreachable server.
    if (!cloud::url_allowed(url)) continue;
    cloud::Exchange exchange;
    exchange.method = "GET";
    exchange.url = url;
    exchange.headers = {{"Accept", "application/json"}, {"User-Agent", "KELVO/" + settings.running_version}};
    exchange.limits.total = std::chrono::milliseconds(30000);
    exchange.limits.connect = std::chrono::milliseconds(10000);
    exchange.cap = kFeedCap;
    asked = true;
    auto answer = cloud::send(exchange);
    // An answer too large or cut short still came from the server.
    const bool no_answer = !answer.ok() && (answer.error() == "connection_failed" || answer.error() == "timeout" ||
                                            answer.error() == "network_error");
    answered = answered || !no_answer;
    if (!answer.ok()) continue;
    // Settles the question, and later addresses are not asked. It comes before the ok() test
    // because 204 is a success without a document to read.
    if (answer->status == 204) return std::optional<FeedRelease>();
    if (!answer->ok()) continue;
    auto release = read_feed_release(answer->body, debian_platform_key());
    if (!release.ok()) {
      // Remembered rather than returned, as a later address may still offer a package for this
      // platform.
      platform_missing = platform_missing || release.error() == "update_platform_missing";
      continue;
    }
    auto offered = parse_semantic_version(release->version);
    // Only a newer release is an update: never a downgrade, never the same version.
    if (running && offered && compare_versions(*offered, *running) <= 0) return std::optional<FeedRelease>();
    return std::optional<FeedRelease>(std::move(*release));
  }
  // The most telling cause goes first: a missing platform outweighs addresses that failed
  // otherwise. If one address times out and the next answers 404, the server did answer, so the
  // general message is given.
  if (platform_missing) return failure("update_platform_missing");
  if (asked && !answered) return failure(std::string(kServerUnreachable));
  return failure(std::string(kNoValidRelease));
}

Result<std::optional<DesktopAppUpdateInfo>> check_desktop_app_update(const UpdaterSettings& settings) {
  // Test mode does not fall back to the feed: a test file that does not read gives no update.
  if (local_update_test_mode_active()) return check_local_update_test();
  auto release = fetch_newer_release(settings);
  if (!release.ok()) return failure(release.error());
  if (!*release) return std::optional<DesktopAppUpdateInfo>();
  const FeedRelease& r = **release;
  return std::optional<DesktopAppUpdateInfo>(DesktopAppUpdateInfo{r.version, r.notes, r.date, std::nullopt});
}

}  // namespace kelvo::app_updates
