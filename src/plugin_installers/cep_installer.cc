/*
 * Installs the bundled Illustrator extension from a zip package and reports its state. An install
 * finds the package, takes the host lock, compares version and digest with the markers of the last
 * install, unpacks into a staging folder and swaps that in with one rename. The markers are
 * written only after the swap, so an interrupted run leaves the old ones and the next run installs
 * again. illustrator_cep_status makes a lighter comparison and changes nothing, while the startup
 * check runs the install and logs its outcome.
 */
#include "plugin_installers/cep_installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "plugin_installers/file_digest.h"
#include "plugin_installers/installer_env.h"
#include "plugin_installers/installer_files.h"

namespace kelvo::plugin_installers {

namespace {

namespace fs = std::filesystem;
using Text = std::optional<std::string>;

constexpr std::string_view kPrefix = "kelvo-illustrator-cep-";
constexpr std::string_view kSuffix = ".zip";
constexpr std::string_view kVersionMarker = "Metadata/cep-illustrator-installed-version.txt";
constexpr std::string_view kDigestMarker = "Metadata/cep-illustrator-installed-sha256.txt";
constexpr std::string_view kLogFile = "Metadata/cep-illustrator-install.log";
constexpr std::string_view kCepLogPrefix = "[illustrator-cep] ";
constexpr uint64_t kDiscoveryCap = 64 * 1024;

void cep_log(std::string_view message) { append_installer_log(kLogFile, kCepLogPrefix, message); }

nlohmann::json cep_text_or_null(const Text& text) { return text ? nlohmann::json(*text) : nlohmann::json(nullptr); }

// symlink_status does not follow links, so a symbolic link to a regular file does not count as one
// here.
bool cep_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

uint64_t cep_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ms < 0 ? 0 : uint64_t(ms);
}

// Errors are dropped and a missing path is fine, so this can run before a folder exists as well as
// after a failed step.
void cep_remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// This platform has no registry: the hosts' debug mode is left to the user.
void enable_cep_player_debug_mode() { cep_log("PlayerDebugMode: no registry here, nothing changed"); }

// The extension's copy of the bridge's discovery file, when it has none.
void copy_bridge_discovery(const fs::path& extension, const CepInstallOptions& options) {
  // The steps here are best effort: whichever fails, the function just returns and the install
  // still counts as done.
  if (!options.bridge_discovery_file) return;
  const fs::path target = extension / "bridge" / "host_bridge.json";
  if (cep_regular_file(target)) return;
  auto bytes = read_file_capped_at(*options.bridge_discovery_file, kDiscoveryCap);
  if (!bytes.ok()) return;
  if (!create_dir_all(target.parent_path()).ok()) return;
  // O_EXCL creates the file only if nothing has that name, not even a link, and 0600 keeps its
  // content readable by the user alone.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  // A partly written file has to go, or the regular-file check above would take it for a finished
  // copy next time.
  if (!write_all(fd.get(), bytes.value()).ok()) {
    fd.reset();
    std::error_code ec;
    fs::remove(target, ec);
  }
}

// Swaps the unpacked `staged` folder in for `target` in one step: an old one is
// exchanged with it (renameat2 RENAME_EXCHANGE, so the target is never missing) and
// then removed from where the staged one was; a new one is renamed in. On failure the
// old one stays where it was.
Status swap_in(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  // A link counts as an old install even when its target is gone, since the exchange works on the
  // name itself. RENAME_EXCHANGE needs both names to exist, hence the separate plain rename for a
  // first install.
  const bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (!had_old) {
    if (::rename(staged.c_str(), target.c_str()) != 0) return failure("replace_failed|" + IoError::from_errno(errno).message);
    return {};
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    return failure("replace_failed|" + IoError::from_errno(errno).message);
  }
  cep_remove_tree(staged);  // now the old install
  return {};
}

}  // namespace

std::optional<fs::path> find_illustrator_cep_zip() {
  // A package named by the environment wins over the one found in the resource folders.
  if (auto given = env_package_path("KELVO_ILLUSTRATOR_CEP_PATH")) return given;
  return find_resource_package(resource_search_dirs(), kPrefix, kSuffix);
}

std::optional<std::string> cep_zip_version(const fs::path& zip) {
  const std::string name = zip.filename().string();
  // Requiring more than prefix plus suffix leaves at least one character for the version. The
  // prefix has 22 characters and the suffix 4, so "kelvo-illustrator-cep-1.4.0.zip", 31 long,
  // gives the 5 characters "1.4.0".
  if (!is_valid_utf8(name) || name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
}

// Only the manifest and the start page are looked at; damage to other files of the extension goes
// unnoticed here.
bool cep_extension_healthy() {
  auto dir = cep_extension_dir();
  return dir && cep_regular_file(*dir / "CSXS" / "manifest.xml") && cep_regular_file(*dir / "index.html");
}

// Errors are a code, in some cases followed by "|" and the system's message. Up to the swap the
// existing extension is left alone, so a failure until then costs nothing but the staging folder.
Result<nlohmann::json> install_illustrator_cep(const CepInstallOptions& options) {
  if (env_switch_set("KELVO_SKIP_ILLUSTRATOR_CEP_INSTALL")) {
    return nlohmann::json{{"message", "KELVO_SKIP_ILLUSTRATOR_CEP_INSTALL"}, {"status", "skipped_env"}};
  }
  // Without a package nothing is touched, not even the lock file.
  std::optional<fs::path> zip = find_illustrator_cep_zip();
  if (!zip) return failure("no_bundled_zip");
  // The lock object lives until the function returns, so the marker reads, the swap and the marker
  // writes below all fall within it.
  auto lock = HostInstallLock::acquire(InstallHost::illustrator);
  if (!lock.ok()) return std::move(lock).take_failure();
  const Text version = cep_zip_version(*zip);
  const Text digest = file_sha256_hex(*zip);
  const Text version_marker = read_installer_marker(kVersionMarker);
  const Text digest_marker = read_installer_marker(kDigestMarker);
  // Taken before the swap on purpose: the status at the end needs to know whether the previous
  // install was working.
  const bool healthy = cep_extension_healthy();

  // The digest catches a package rebuilt under the same version: marker "1.4.0" and package
  // "1.4.0" still lead to a new install when the contents differ. A damaged extension is
  // reinstalled whatever the markers say.
  const bool up_to_date = healthy && version && version_marker && *version == *version_marker && digest_marker == digest;
  if (up_to_date) {
    enable_cep_player_debug_mode();
    return nlohmann::json{{"bundledCepVersion", *version},    {"installedCepVersion", *version_marker},
                          {"message", "already_synced"},      {"pluginListed", true},
                          {"status", "already_installed"},    {"zipPath", display_path(*zip)}};
  }

  std::optional<fs::path> extension = cep_extension_dir();
  if (!extension) return failure("no_cep_extensions_dir");
  const std::string file_name = zip->filename().empty() ? display_path(*zip) : display_path(zip->filename());
  cep_log("installing " + file_name + " → " + display_path(*extension));

  // The staging folder lies beside the extension folder (one file system, so the
  // swap is a rename), private to the user while it fills.
  const fs::path parent = extension->parent_path();
  if (IoStatus made = create_dir_all(parent, kSharedFolderMode); !made.ok()) return failure("dest_parent|" + made.error().message);
  // The process id and the time keep the names of separate runs apart.
  const fs::path staging = parent / (".kelvo-illustrator-cep-staging-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(cep_now_ms()));
  cep_remove_tree(staging);
  // mkdir fails if the name already exists, so unpacking starts in an empty folder that this run
  // created.
  if (::mkdir(staging.c_str(), 0700) != 0) return failure("staging_mkdir|" + IoError::from_errno(errno).message);

  // From here on the staging folder exists, so later failures must return through this helper or
  // they would leave it behind.
  auto fail = [&](std::string error) -> Result<nlohmann::json> {
    cep_remove_tree(staging);
    return failure(std::move(error));
  };
  if (Status unpacked = unpack_zip(*zip, staging, options.after_each_unpacked_file); !unpacked.ok()) {
    return fail(unpacked.error());
  }
  // Checked before the swap, so a package without a manifest cannot replace a working extension.
  if (!cep_regular_file(staging / "CSXS" / "manifest.xml")) return fail("zip_missing_manifest");
  // The rename keeps the folder's mode, so 0700 has to be widened now for the installed folder to
  // be readable by others.
  if (::chmod(staging.c_str(), 0755) != 0) return fail("staging_mkdir|" + IoError::from_errno(errno).message);
  if (Status swapped = swap_in(staging, *extension); !swapped.ok()) return fail(swapped.error());

  // The swap removed the old folder along with its discovery file, so the copy has to be made
  // again after it.
  copy_bridge_discovery(*extension, options);
  enable_cep_player_debug_mode();
  if (version) write_installer_marker(kVersionMarker, *version);
  if (digest) write_installer_marker(kDigestMarker, *digest);

  // version_marker still holds the value read before the install. A healthy 1.3.0 replaced by
  // 1.4.0 is "upgraded"; a first install, a repair or a rebuilt package of the same version is
  // "installed".
  const bool upgraded = version_marker && healthy && version && *version_marker != *version;
  return nlohmann::json{{"bundledCepVersion", cep_text_or_null(version)},
                        {"extensionDir", display_path(*extension)},
                        {"installedCepVersion", cep_text_or_null(version)},
                        {"pluginListed", true},
                        {"status", upgraded ? "upgraded" : "installed"},
                        {"zipPath", display_path(*zip)}};
}

// Takes no lock and computes no digest, so a package with the same version but other contents
// reads as "installed" here although an install would replace the extension.
nlohmann::json illustrator_cep_status() {
  std::optional<fs::path> zip = find_illustrator_cep_zip();
  std::optional<fs::path> extension = cep_extension_dir();
  const bool healthy = cep_extension_healthy();
  const Text version = zip ? cep_zip_version(*zip) : std::nullopt;
  const Text marker = read_installer_marker(kVersionMarker);
  // The order of the tests matters: a missing package hides the extension's state, and versions
  // are compared only for a healthy extension. With package 1.4.0, a marker of 1.3.0 or none gives
  // "upgrade_available".
  std::string status;
  if (!zip) status = "skipped_no_zip";
  else if (!healthy) status = "not_installed";
  else if (!version) status = "installed";
  else if (!marker || *marker != *version) status = "upgrade_available";
  else status = "installed";
  return nlohmann::json{{"bundledCepVersion", cep_text_or_null(version)},
                        {"extensionDir", extension ? nlohmann::json(display_path(*extension)) : nlohmann::json(nullptr)},
                        {"installedCepVersion", cep_text_or_null(marker)},
                        {"pluginListed", healthy},
                        {"status", status},
                        {"zipPath", zip ? nlohmann::json(display_path(*zip)) : nlohmann::json(nullptr)}};
}

// A failure ends in the log and is not passed on, so the caller's startup continues either way.
void startup_check_illustrator_cep(const CepInstallOptions& options) {
  cep_log("startup: checking bundled Illustrator CEP (.zip)");
  auto result = install_illustrator_cep(options);
  if (!result.ok()) {
    cep_log("startup: failed (" + result.error() + ")");
    return;
  }
  auto status = result->find("status");
  cep_log("startup: " + (status != result->end() && status->is_string() ? status->get<std::string>() : "ok"));
}

}  // namespace kelvo::plugin_installers
