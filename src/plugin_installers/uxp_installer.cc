/*
 * Installs the packaged UXP plug-in into Photoshop or Premiere Pro by running Adobe's installer
 * tool, and reports how the installed copy compares with the package. A UxpHostProfile carries
 * what differs between the two hosts, so the same functions serve both. install_uxp weighs the
 * markers of the last install, the plug-in folder on disk and, if those two do not settle the
 * matter, the tool's listing. Markers are read under the host lock and written after a successful
 * install or to match a trusted folder. uxp_install_status applies similar tests without changing
 * anything installed, and startup_check_uxp runs an install and logs the outcome.
 */
#include "plugin_installers/uxp_installer.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "plugin_installers/file_digest.h"
#include "plugin_installers/installer_env.h"
#include "plugin_installers/package_zip.h"

namespace kelvo::plugin_installers {

namespace {

namespace fs = std::filesystem;
using Text = std::optional<std::string>;

constexpr uint64_t kUxpManifestCap = 1024 * 1024;
constexpr uint64_t kUxpIndexHtmlCap = 4 * 1024 * 1024;
constexpr std::string_view kUxpLogPrefix = "[uxp-install] ";

void uxp_log(const UxpHostProfile& host, std::string_view message) {
  append_installer_log(host.log_file, kUxpLogPrefix, message);
}

nlohmann::json uxp_text_or_null(const Text& text) { return text ? nlohmann::json(*text) : nlohmann::json(nullptr); }

bool uxp_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Keeps a failed command apart from one that ran and printed nothing: text is empty in both cases,
// but install_uxp can stop on the first and not on the second.
struct Listing {
  std::string text;
  bool failed = false;
};

Listing upia_list_all(const UxpHostProfile& host, const fs::path& upia, const InstallerOptions& options) {
  auto run = run_installer_command(upia, {"--list", "all"}, options.command_limit);
  if (!run.ok()) {
    uxp_log(host, "UPIA --list timed out or failed: " + run.error());
    return {"", true};
  }
  return {run->combined_text(), false};
}

// Removal is best effort: a failure is logged and the caller goes on to install.
void upia_remove_plugin(const UxpHostProfile& host, const fs::path& upia, const InstallerOptions& options) {
  auto run = run_installer_command(upia, {"--remove", std::string(host.display_name)}, options.command_limit);
  if (!run.ok()) {
    uxp_log(host, "upia remove failed: " + run.error());
    return;
  }
  std::string_view output = trim_unicode_whitespace(run->combined_text());
  if (!output.empty()) uxp_log(host, "upia remove output: " + std::string(output));
}

// A timeout gets its own code, apart from other failures to run the tool. A non-zero exit code
// still counts as success here; install_once in install_uxp turns it into an error.
Result<CommandOutcome> upia_install_ccx(const fs::path& upia, const fs::path& ccx, const InstallerOptions& options) {
  auto run = run_installer_command(upia, {"--install", display_path(ccx)}, options.command_limit);
  if (!run.ok()) {
    if (run.error() == "command_timeout") return failure("upia_install_timeout");
    return failure("upia_spawn_failed|" + run.error());
  }
  return std::move(run).value();
}

// The installed copy's comparison, asked at most once per run (nothing installs in
// between).
class CopyDiffers {
 public:
  CopyDiffers(const UxpHostProfile& host, const fs::path& ccx) : host_(host), ccx_(ccx) {}
  bool operator()() {
    // Hosts without this comparison answer false, so install_uxp can test !differs() for both
    // profiles.
    if (!host_.compares_installed_copy) return false;
    if (!known_) {
      value_ = premiere_installed_copy_differs(ccx_);
      known_ = true;
    }
    return value_;
  }

 private:
  const UxpHostProfile& host_;
  fs::path ccx_;
  bool known_ = false;
  bool value_ = false;
};

// The version has to be known on both sides and equal. The digest counts when the package has one:
// a package 1.2.0 with a digest does not agree with a recorded 1.2.0 that lacks one. With no
// package digest the version alone decides.
bool markers_agree(const Text& package_version, const Text& package_digest, const Text& recorded_version,
                   const Text& recorded_digest) {
  if (!recorded_version || !package_version || *recorded_version != *package_version) return false;
  return !package_digest || (recorded_digest && *recorded_digest == *package_digest);
}

}  // namespace

// The initializers are positional, so their order has to follow the fields of UxpHostProfile. The
// static is built once, on the first call, and callers may keep the reference.
const UxpHostProfile& photoshop_profile() {
  static const UxpHostProfile profile{
      InstallHost::photoshop,
      "KELVO_SKIP_UXP_INSTALL",
      "KELVO_FORCE_UXP_INSTALL",
      "KELVO_UXP_CCX_PATH",
      "kelvo-photoshop-uxp-",
      {"Photoshop.exe"},
      "KELVO for Photoshop",
      "app.kelvo.desktop.photoshop",
      {"app.kelvo.desktop.photoshop", "kelvo for photoshop", "kelvo"},
      "Metadata/uxp-installed-ccx-version.txt",
      "Metadata/uxp-installed-ccx-sha256.txt",
      "Metadata/uxp-install.log",
      "skipped_photoshop_running",
      "photoshop_running",
      "skipped: Photoshop is running — UPIA reload would reset KELVO panel dock/float position; quit Photoshop "
      "then relaunch KELVO (or set KELVO_FORCE_UXP_INSTALL=1)",
      "note: UPIA reload may reset a floating KELVO panel to top-left — dock the panel and save a Photoshop "
      "workspace",
      "startup: checking bundled Photoshop UXP (.ccx)",
      false,
  };
  return profile;
}

// The closing true turns on premiere_installed_copy_differs, which looks up the Premiere folder
// itself and so fits this host alone.
const UxpHostProfile& premiere_profile() {
  static const UxpHostProfile profile{
      InstallHost::premiere,
      "KELVO_SKIP_PREMIERE_UXP_INSTALL",
      "KELVO_FORCE_PREMIERE_UXP_INSTALL",
      "KELVO_PREMIERE_UXP_CCX_PATH",
      "kelvo-premiere-uxp-",
      {"Adobe Premiere Pro.exe", "Premiere Pro.exe"},
      "KELVO for Premiere Pro",
      "app.kelvo.desktop.premiere",
      {"app.kelvo.desktop.premiere", "kelvo for premiere"},
      "Metadata/premiere-uxp-installed-ccx-version.txt",
      "Metadata/premiere-uxp-installed-ccx-sha256.txt",
      "Metadata/premiere-uxp-install.log",
      "skipped_premiere_running",
      "premiere_running",
      "skipped: Premiere Pro is running — UPIA reload would reset KELVO panel dock/float position; quit Premiere "
      "Pro then relaunch KELVO (or set KELVO_FORCE_PREMIERE_UXP_INSTALL=1)",
      "note: UPIA reload may reset a floating KELVO panel to top-left — dock the panel and save a Premiere Pro "
      "workspace",
      "startup: checking bundled Premiere Pro UXP (.ccx)",
      true,
  };
  return profile;
}

// A package named by the variable wins over the carried ones. It need not follow the naming
// pattern, but then ccx_version_from_file_name yields none and its version is unknown.
std::optional<fs::path> find_host_ccx(const UxpHostProfile& host) {
  if (auto given = env_package_path(host.package_variable)) return given;
  return find_resource_package(resource_search_dirs(), host.package_prefix, ".ccx");
}

std::optional<std::string> ccx_version_from_file_name(const UxpHostProfile& host, const fs::path& ccx) {
  const std::string name = ccx.filename().string();
  constexpr std::string_view kSuffix = ".ccx";
  // The version ends up in JSON, whose serializer by default throws on invalid UTF-8.
  if (!is_valid_utf8(name)) return std::nullopt;
  if (name.size() < host.package_prefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(host.package_prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // For Photoshop, "kelvo-photoshop-uxp-1.2.3.ccx" has 29 characters; less the 20 of the prefix
  // and the 4 of the suffix, 5 remain from position 20: "1.2.3".
  std::string_view middle = std::string_view(name).substr(
      host.package_prefix.size(), name.size() - host.package_prefix.size() - kSuffix.size());
  middle = trim_unicode_whitespace(middle);
  if (middle.empty()) return std::nullopt;
  return std::string(middle);
}

std::optional<fs::path> find_installed_plugin_bootstrap(const UxpHostProfile& host) {
  auto external = uxp_external_plugins_dir();
  if (!external) return std::nullopt;
  // The underscore ends the id, so a plug-in whose id merely begins with this one does not match.
  const std::string wanted = std::string(host.plugin_id) + "_";
  std::error_code ec;
  fs::directory_iterator it(*external, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(wanted)) continue;
    fs::path bootstrap = it->path() / "dist" / "bootstrap.js";
    if (uxp_regular_file(bootstrap)) return bootstrap;
  }
  return std::nullopt;
}

// Answers true on doubt: no bootstrap file, an index.html that cannot be read, or one that does
// not mention dist/bootstrap.js. Two steps up from dist/bootstrap.js give the plug-in's own
// folder.
bool installed_plugin_needs_repair(const UxpHostProfile& host) {
  auto bootstrap = find_installed_plugin_bootstrap(host);
  if (!bootstrap) return true;
  auto index = read_file_capped_at(bootstrap->parent_path().parent_path() / "index.html", kUxpIndexHtmlCap);
  if (!index.ok()) return true;
  return index.value().find("dist/bootstrap.js") == std::string::npos;
}

// Lowers the listing but not the texts searched for, so a profile's listing_texts have to be
// lower-case already.
bool upia_output_lists_plugin(const UxpHostProfile& host, std::string_view listing) {
  const std::string lowered = ascii_lower(listing);
  for (const std::string& text : host.listing_texts) {
    if (lowered.find(text) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> manifest_json_version(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("version");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Compares the manifest versions first, then the digests of dist/panel-app.js, which catch changed
// content under an unchanged version. No installed copy counts as different. When either side
// lacks the panel file, the version comparison stands alone, and a version unknown on either side
// proves no difference.
bool premiere_installed_copy_differs(const fs::path& ccx) {
  auto bootstrap = find_installed_plugin_bootstrap(premiere_profile());
  if (!bootstrap) return true;
  const fs::path folder = bootstrap->parent_path().parent_path();
  Text installed_version;
  if (auto manifest = read_file_capped_at(folder / "manifest.json", kUxpManifestCap); manifest.ok()) {
    installed_version = manifest_json_version(manifest.value());
  }
  Text package_version;
  if (auto manifest = read_zip_entry(ccx, "manifest.json", kUxpManifestCap)) package_version = manifest_json_version(*manifest);
  if (installed_version && package_version && *installed_version != *package_version) return true;
  const fs::path panel = folder / "dist" / "panel-app.js";
  if (!uxp_regular_file(panel)) return false;
  auto package_digest = zip_entry_sha256(ccx, "dist/panel-app.js");
  if (!package_digest) return false;
  auto installed_digest = file_sha256_hex(panel);
  return !installed_digest || *installed_digest != *package_digest;
}

// Works through numbered steps and returns as soon as one settles the matter. Errors are codes,
// while a skip or an already current plug-in is a success with its own status. The lock is held
// from step 3 until return, the tool's commands included, so a second run for the same host waits
// and then reads the markers this one left.
Result<nlohmann::json> install_uxp(const UxpHostProfile& host, const InstallerOptions& options) {
  // 1-2: the environment's skip, a running host.
  if (env_switch_set(host.skip_variable)) {
    return nlohmann::json{{"status", "skipped_env"}, {"message", host.skip_variable}};
  }
  // The force variable lifts just the running-host check; the skip above, the fast path and the
  // later decision still apply.
  if (!env_switch_set(host.force_variable) && is_process_running(host.image_names)) {
    uxp_log(host, host.running_line);
    return nlohmann::json{{"status", host.running_status}, {"message", host.running_message}};
  }
  // 3-4: the package (without one nothing is touched, not even the lock file) and
  // what was recorded.
  std::optional<fs::path> ccx = find_host_ccx(host);
  if (!ccx) return failure("no_bundled_ccx");
  auto lock = HostInstallLock::acquire(host.host);
  if (!lock.ok()) return std::move(lock).take_failure();
  const Text package_version = ccx_version_from_file_name(host, *ccx);
  const Text package_digest = file_sha256_hex(*ccx);
  Text recorded_version = read_installer_marker(host.version_marker);
  Text recorded_digest = read_installer_marker(host.digest_marker);
  CopyDiffers differs(host, *ccx);

  auto already = [&](std::string_view message, bool listed) {
    return nlohmann::json{{"status", "already_installed"},
                          {"message", message},
                          {"ccxPath", display_path(*ccx)},
                          {"bundledCcxVersion", uxp_text_or_null(package_version)},
                          {"installedCcxVersion", uxp_text_or_null(recorded_version)},
                          {"bundledCcxSha256", uxp_text_or_null(package_digest)},
                          {"installedCcxSha256", uxp_text_or_null(recorded_digest)},
                          {"pluginListed", listed}};
  };
  // Evaluated anew on each call because steps 8 and 9 can change the recorded values.
  auto agree = [&] { return markers_agree(package_version, package_digest, recorded_version, recorded_digest); };

  // 5: the fast path, without UPIA.
  const bool found = find_installed_plugin_bootstrap(host).has_value();
  const bool healthy = found && !installed_plugin_needs_repair(host);
  // A package without a known version has nothing to compare with the markers, so a healthy folder
  // is enough. For version 1.2.0 with matching markers this returns without starting the tool; a
  // changed package digest sends the run on to the listing.
  if (found && healthy && !differs() && (!package_version || agree())) {
    uxp_log(host, "startup: metadata+disk already synced — skipping UPIA");
    return already("already_synced_fast_path", true);
  }

  // 6-7: UPIA and its listing.
  std::optional<fs::path> upia = find_upia_exe();
  // Looked up after the fast path, so a plug-in that is already in step does not need the tool to
  // be present.
  if (!upia) return failure("no_upia");
  Listing listing = upia_list_all(host, *upia, options);
  bool listed = upia_output_lists_plugin(host, listing.text);

  // 8: a listing that says nothing, over a folder that can be trusted.
  const bool disk_trusted = found && healthy && !differs() &&
                            (!package_version || !recorded_version || !recorded_digest || agree());
  // A listing with text but without the plug-in is taken as a real answer; the folder on disk
  // stands in for it just when the tool failed or said nothing.
  if (!listed && (listing.failed || trim_unicode_whitespace(listing.text).empty()) && disk_trusted) {
    uxp_log(host, "UPIA --list unavailable but Adobe plugin folder looks healthy — skipping reinstall");
    // Missing markers are filled in from the package, which lets agree() hold in the decision
    // below. If the package is 1.2.0 with a digest and neither marker exists, both are written and
    // nothing is installed.
    if (package_version && !recorded_version) {
      write_installer_marker(host.version_marker, *package_version);
      recorded_version = package_version;
    }
    if (package_digest && !recorded_digest) {
      write_installer_marker(host.digest_marker, *package_digest);
      recorded_digest = package_digest;
    }
    listed = true;
  }
  // 9: markers brought in line with a trusted folder after a failed listing.
  if (listed && listing.failed && healthy && !differs() && package_version && package_digest && !agree()) {
    // A failed listing has no text, so listed can be true here only because step 8 set it from the
    // disk.
    write_installer_marker(host.version_marker, *package_version);
    write_installer_marker(host.digest_marker, *package_digest);
    recorded_version = package_version;
    recorded_digest = package_digest;
  }

  // 10-12: the decision.
  bool install_due = true;
  if (listed) {
    if (!host.compares_installed_copy) {
      // Without a package version there is nothing to measure the installed copy against, so a
      // listed plug-in is left alone.
      install_due = package_version && !(agree() && healthy);
    } else {
      // Premiere adds the content comparison, which is also the sole test when the file name gives
      // no version.
      install_due = package_version ? !(agree() && healthy && !differs()) : differs();
    }
  } else {
    // Not listed: a known version is reason enough to install. Premiere also goes by differs(),
    // where a missing copy counts as different.
    install_due = host.compares_installed_copy ? (package_version || differs()) : package_version.has_value();
  }
  if (!install_due) return already(listing.failed ? "already_synced_disk_fallback" : "already_synced", listed);

  // 13: a failed listing.
  if (listing.failed) {
    // With an install due but no listing, Photoshop's run stops before anything is removed or
    // installed; Premiere goes on, since its own comparison looks at the installed content.
    if (!host.compares_installed_copy) return failure("upia_list_timeout_skip_install");
    uxp_log(host,
        "UPIA --list timed out — proceeding with --install because bundled Premiere UXP content differs or upgrade "
        "is pending");
  }

  // 14-18: the install.
  const std::string reason = !listed ? "fresh_install" : (recorded_version == package_version ? "content_refresh" : "upgrade");
  const std::string file_name = ccx->filename().empty() ? display_path(*ccx) : display_path(ccx->filename());
  uxp_log(host, "installing " + file_name + " via UPIA (" + reason + ")");
  uxp_log(host, host.note_line);
  if (listed) upia_remove_plugin(host, *upia, options);
  auto install_once = [&]() -> Result<std::string> {
    auto run = upia_install_ccx(*upia, *ccx, options);
    if (!run.ok()) return std::move(run).take_failure();
    std::string output(trim_unicode_whitespace(run->combined_text()));
    if (run->exit_code != 0) return failure("upia_install_failed|" + output);
    return output;
  };
  auto output = install_once();
  if (!output.ok()) return std::move(output).take_failure();
  // A zero exit code is not taken as proof: the bootstrap file has to be on disk, or one retry
  // follows.
  if (!find_installed_plugin_bootstrap(host)) {
    uxp_log(host, "install ok but dist/bootstrap.js missing — retrying remove+install");
    if (listed) upia_remove_plugin(host, *upia, options);
    output = install_once();
    // This return comes before the markers are written, so a failed retry leaves them as they
    // were.
    if (!output.ok()) return std::move(output).take_failure();
    if (!find_installed_plugin_bootstrap(host)) {
      uxp_log(host, "warning: Adobe UXP plugin folder still missing dist/bootstrap.js after retry");
    }
  }

  // 19-20: the markers, the result.
  if (package_version) write_installer_marker(host.version_marker, *package_version);
  if (package_digest) write_installer_marker(host.digest_marker, *package_digest);
  // A recorded 1.1.0 against a package 1.2.0 gives the reason "upgrade" and the status "upgraded".
  // Equal versions give "content_refresh", which, like a fresh install, reports "installed". The
  // installed values are the package's own, while pluginListed still tells the state before the
  // install.
  return nlohmann::json{{"status", reason == "upgrade" ? "upgraded" : "installed"},
                        {"message", output.value()},
                        {"ccxPath", display_path(*ccx)},
                        {"bundledCcxVersion", uxp_text_or_null(package_version)},
                        {"installedCcxVersion", uxp_text_or_null(package_version)},
                        {"bundledCcxSha256", uxp_text_or_null(package_digest)},
                        {"installedCcxSha256", uxp_text_or_null(package_digest)},
                        {"pluginListed", listed},
                        {"installReason", reason}};
}

// Draws on the same sources as install_uxp but takes no lock, writes no markers and installs
// nothing. It does run the tool's --list, so a call can last as long as that command.
nlohmann::json uxp_install_status(const UxpHostProfile& host, const InstallerOptions& options) {
  std::optional<fs::path> ccx = find_host_ccx(host);
  const nlohmann::json ccx_json = ccx ? nlohmann::json(display_path(*ccx)) : nlohmann::json(nullptr);
  std::optional<fs::path> upia = find_upia_exe();
  if (!upia) {
    return nlohmann::json{{"status", ccx ? "skipped_no_upia" : "skipped_no_ccx"},
                          {"ccxPath", ccx_json},
                          {"upiaPath", nullptr},
                          {"pluginListed", false}};
  }
  Listing listing = upia_list_all(host, *upia, options);
  const Text recorded_version = read_installer_marker(host.version_marker);
  const Text recorded_digest = read_installer_marker(host.digest_marker);
  Text package_version, package_digest;
  if (ccx) {
    package_version = ccx_version_from_file_name(host, *ccx);
    package_digest = file_sha256_hex(*ccx);
  }
  const bool agree = markers_agree(package_version, package_digest, recorded_version, recorded_digest);
  const bool needs_repair = installed_plugin_needs_repair(host);
  bool listed = upia_output_lists_plugin(host, listing.text);
  // The same fallback as step 8 of install_uxp: a silent tool over a healthy, matching folder
  // counts as listed. For Premiere this needs a package to compare with.
  if (!listed && (listing.failed || trim_unicode_whitespace(listing.text).empty())) {
    const bool found = find_installed_plugin_bootstrap(host).has_value();
    const bool copy_ok = !host.compares_installed_copy || (ccx && !premiere_installed_copy_differs(*ccx));
    listed = found && !needs_repair && copy_ok &&
             (!package_version || !recorded_version || !recorded_digest || agree);
  }
  std::string status;
  // The first match wins. A missing package comes before everything else, and a listed plug-in
  // that needs repair is reported as "upgrade_available" even when version and digest match.
  if (!ccx) status = "skipped_no_ccx";
  else if (!listed) status = "not_installed";
  else if (!package_version) status = "installed";
  else if (!recorded_version || *recorded_version != *package_version) status = "upgrade_available";
  else if (package_digest && (!recorded_digest || *recorded_digest != *package_digest)) status = "upgrade_available";
  else if (needs_repair) status = "upgrade_available";
  else status = "installed";
  return nlohmann::json{{"status", status},
                        {"ccxPath", ccx_json},
                        {"upiaPath", display_path(*upia)},
                        {"pluginListed", listed},
                        {"bundledCcxVersion", uxp_text_or_null(package_version)},
                        {"installedCcxVersion", uxp_text_or_null(recorded_version)},
                        {"bundledCcxSha256", uxp_text_or_null(package_digest)},
                        {"installedCcxSha256", uxp_text_or_null(recorded_digest)}};
}

// Returns nothing: an install error ends up in the log and does not reach the caller.
void startup_check_uxp(const UxpHostProfile& host, const InstallerOptions& options) {
  uxp_log(host, host.startup_line);
  auto result = install_uxp(host, options);
  if (!result.ok()) {
    uxp_log(host, "startup: failed (" + result.error() + ")");
    return;
  }
  auto status = result->find("status");
  uxp_log(host, "startup: " + (status != result->end() && status->is_string() ? status->get<std::string>() : "ok"));
}

}  // namespace kelvo::plugin_installers
