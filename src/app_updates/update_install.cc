/*
 * Fetches the package the feed offers now and lets the desktop see it only after each check has
 * passed. install_desktop_app_update drives the helpers in a fixed order: ownership, feed,
 * download, signature, control fields, opener. The download and both checks work on one path
 * inside a WorkFolder that lives as long as the call, so a return before keep() deletes the
 * package with its folder. The first failing step ends the run, and its code is what the caller
 * gets.
 */
#include "app_updates/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "cloud/cloud_http.h"
#include "os/folders/private_temp_dir.h"
#include "plugin_installers/installer_command.h"

namespace kelvo::app_updates {

namespace {

// Both tools are named by absolute path, so the search path has no say in which program judges the
// package.
constexpr const char* kMinisign = "/usr/bin/minisign";
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";

// A folder of its own in the private temporary folder, removed with what it holds
// unless kept.
class WorkFolder {
 public:
  // mkdtemp replaces the six X's in the string's own buffer and makes the folder for this user
  // only (0700). The path is therefore taken from `templ` after the call, not before it.
  static Result<WorkFolder> make() {
    auto base = desktop::ensure_private_temp_dir();
    if (!base.ok()) return failure(base.error());
    std::string templ = (*base / "update-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return failure("io_error");
    return WorkFolder(templ);
  }
  // Clearing the source is what passes ownership on: a moved-from object with its path still set
  // would delete the folder in its destructor while the new owner uses it.
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_) { other.path_.clear(); }
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (path_.empty() || keep_) return;
    // The error_code form is used so that a folder that cannot be removed does not throw out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool keep_ = false;
};

// O_EXCL makes a name that already exists an error instead of writing into it. There is no fsync,
// since the signature and key files are needed only while minisign runs.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failure("io_error");
  if (!write_all(fd.get(), bytes).ok()) return failure("io_error");
  return {};
}

// Streams the package into `path` (made exclusively, 0600).
Status download_package(const FeedRelease& release, const UpdaterSettings& settings,
                        const std::filesystem::path& path) {
  // The address comes from the feed's document, so it is tested before a file is made or a
  // connection opened.
  if (!cloud::url_allowed(release.package_url)) return failure("insecure_url");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failure("io_error");
  cloud::Exchange exchange;
  exchange.method = "GET";
  exchange.url = release.package_url;
  exchange.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", "KELVO/" + settings.running_version}};
  exchange.cap = kPackageCap;
  // The time the announced length may take once the head has come; until then the
  // largest package's. A stall ends it sooner.
  exchange.limits.connect = std::chrono::milliseconds(15000);
  // With the default settings this is 60 000 + 512 × 4 000 + 15 000 = 2 123 000 ms, the connect
  // time being added because no length is known yet.
  exchange.limits.total = package_download_timeout(std::nullopt, settings) + exchange.limits.connect;
  // A host that announces 10 MiB gets 60 000 + 10 × 4 000 = 100 000 ms under the defaults; one
  // that announces nothing gets the largest package's time. `settings` is captured by reference,
  // which holds because the exchange does not outlive this function.
  exchange.limits.total_for_length = [&settings](std::optional<uint64_t> declared) {
    return package_download_timeout(declared, settings);
  };
  exchange.limits.low_speed_time = std::chrono::seconds(60);
  std::string sink_error;
  // Each piece goes straight to the file, so the package is not gathered in memory. The code is
  // stored before false is returned, because send is given the address of `sink_error`.
  exchange.sink = [&](std::string_view piece) {
    if (write_all(fd.get(), piece).ok()) return true;
    sink_error = "io_error";
    return false;
  };
  auto answer = cloud::send(exchange, &sink_error);
  // Only the time-out gets a code of its own, which sets a slow download apart from a slow feed;
  // other codes pass unchanged.
  if (!answer.ok()) return failure(answer.error() == "timeout" ? std::string("update_download_timeout") : answer.error());
  // A status without a known phrase is given by its number alone, such as "418".
  if (!answer->ok()) {
    std::string status = std::to_string(answer->status);
    const std::string_view reason = http_reason_phrase(answer->status);
    if (!reason.empty()) status += " " + std::string(reason);
    return failure("`Download request failed with status: " + status + "`");
  }
  // A write may succeed in the page cache and fail later on the disk. fsync brings such an error
  // out here, before the file is checked and handed on.
  if (::fsync(fd.get()) != 0) return failure("io_error");
  return {};
}

// minisign's verdict on `package` with `signature` (the decoded .minisig file) and the
// public-key file `key`.
Status verify_signature(const std::filesystem::path& folder, const std::filesystem::path& package,
                        const FeedRelease& release, const UpdaterSettings& settings) {
  // The length is tested on the encoded text, so an oversized signature is refused before it is
  // decoded.
  if (release.signature.size() > kSignatureTextCap) return failure("update_signature_invalid");
  auto signature = base64_decode(release.signature);
  auto key = base64_decode(settings.public_key_base64);
  // Text that does not decode, or decodes to nothing, ends here for the signature and the key
  // alike, before a file is written or minisign started.
  if (!signature || signature->empty() || !key || key->empty()) return failure("update_signature_invalid");
  const std::filesystem::path sig_path = folder / "package.minisig";
  const std::filesystem::path key_path = folder / "update.pub";
  if (!write_private_file(sig_path, *signature).ok() || !write_private_file(key_path, *key).ok())
    return failure("io_error");
  // minisign reads the key (-p) and the signature (-x) from files, hence the two written above.
  // With -q it stays quiet, and the exit code carries the verdict.
  auto outcome = plugin_installers::run_installer_command(
      kMinisign, {"-V", "-q", "-p", key_path.string(), "-x", sig_path.string(), "-m", package.string()},
      std::chrono::milliseconds(120000));
  // Removed before the verdict is looked at, so they go on success too: the folder is kept then
  // and should hold just the package.
  std::error_code ec;
  std::filesystem::remove(sig_path, ec);
  std::filesystem::remove(key_path, ec);
  // A run that gave no result counts the same as a wrong signature: without a verdict nothing is
  // installed.
  if (!outcome.ok() || outcome->exit_code != 0) return failure("update_signature_invalid");
  return {};
}

// dpkg-deb's Package, Version and Architecture of `package` against what is expected.
Status check_control_fields(const std::filesystem::path& package, const FeedRelease& release) {
  // Asked for several fields, dpkg-deb prints "Name: value" lines; asked for one it prints the
  // bare value, which the parsing below would not match.
  auto outcome = plugin_installers::run_installer_command(
      kDpkgDeb, {"--field", package.string(), "Package", "Version", "Architecture"}, std::chrono::milliseconds(60000));
  if (!outcome.ok() || outcome->exit_code != 0) return failure("update_package_mismatch");
  std::string name, version, arch;
  size_t at = 0;
  const std::string& out = outcome->out;
  while (at < out.size()) {
    // A last line without a newline ends at the size of the text, and `at` then lies one past it,
    // which ends the loop.
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    auto value_of = [&](std::string_view field) -> std::optional<std::string> {
      const std::string head = std::string(field) + ": ";
      // rfind from position 0 is a prefix test: "Version: 1.2.0" gives "1.2.0" for Version and
      // nothing for Package.
      if (line.rfind(head, 0) != 0) return std::nullopt;
      return line.substr(head.size());
    };
    if (auto v = value_of("Package")) name = *v;
    if (auto v = value_of("Version")) version = *v;
    if (auto v = value_of("Architecture")) arch = *v;
  }
  // The signature shows who signed the package, not which release it is. This stops a properly
  // signed package of another version or architecture. The version must match the feed's as text,
  // and a Package field that was not printed leaves `name` empty and so fails.
  if (name != "kelvo" || version != release.version || arch != debian_architecture())
    return failure("update_package_mismatch");
  return {};
}

}  // namespace

std::chrono::milliseconds package_download_timeout(std::optional<uint64_t> length, const UpdaterSettings& settings) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // Capping first keeps the rounding and the multiplication below far from overflow, whatever
  // length a host announces.
  const uint64_t bytes = std::min(length.value_or(kPackageCap), kPackageCap);
  // Rounds up to whole MiB: 10 485 761 bytes (10 MiB and one byte) count as 11, which gives 60 000
  // + 44 000 = 104 000 ms with the defaults. A length of 0 leaves the floor alone.
  const auto mib = static_cast<int64_t>((bytes + kMiB - 1) / kMiB);
  return settings.download_floor + settings.download_per_mib * mib;
}

// The views point at string literals, so they stay valid after the call.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Status install_desktop_app_update(const UpdaterSettings& settings, DesktopOpener* opener) {
  // The function is tested before it is called, since calling an empty std::function throws.
  // Settings without one count as not installed by the package.
  if (!settings.installed_by_package || !settings.installed_by_package(settings.program_path))
    return failure("update_install_unsupported");
  auto offered = fetch_newer_release(settings);
  if (!offered.ok()) return failure(offered.error());
  if (!*offered) return failure("update_not_available");
  // Refers into `offered`, which must stay alive and unmoved until the last use of `release`.
  const FeedRelease& release = **offered;
  auto folder = WorkFolder::make();
  if (!folder.ok()) return failure(folder.error());
  // The version passed the semantic-version rule, so it is safe in a file name.
  const std::filesystem::path package =
      folder->path() / ("kelvo_" + release.version + "_" + debian_architecture() + ".deb");
  if (auto got = download_package(release, settings, package); !got.ok()) return got;
  if (auto verified = verify_signature(folder->path(), package, release, settings); !verified.ok()) return verified;
  if (auto fields = check_control_fields(package, release); !fields.ok()) return fields;
  // Verified: from here on the file stays for the installer (or for apt).
  folder->keep();
  // Asked only after keep(), so a desktop without an installer still leaves the user the verified
  // file. The path follows the "|" in the code, where a caller can split it off.
  if (!opener || opener->apps_for(package).empty()) return failure("update_installer_unavailable|" + package.string());
  // A failure to open is passed on, and the package stays on disk in that case too.
  if (auto opened = opener->open_path(package); !opened.ok()) return opened;
  return {};
}

}  // namespace kelvo::app_updates
