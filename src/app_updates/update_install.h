// Installing an offered update through the Debian package: the package downloaded
// into the private temporary folder, its signature checked by minisign against the
// build's public key, its control fields checked by dpkg-deb, and only then handed to
// the desktop's package installer through the opener. The program never ends itself;
// the installer does what the user asks of it.
#pragma once

#include "app_updates/updater.h"
#include "base/result.h"
#include "core/desktop_opener.h"

namespace kelvo::app_updates {

// The largest package taken, and the largest signature text (base64).
inline constexpr uint64_t kPackageCap = uint64_t{512} * 1024 * 1024;
inline constexpr size_t kSignatureTextCap = 4096;

// Installs what the feed offers now (the record of an earlier check is not used):
//  1. the running program must be the Debian package's ("update_install_unsupported");
//  2. the feed is asked again (its errors; "update_not_available" without a newer one);
//  3. the package streams into a new file (O_EXCL, mode 0600) in a folder of its own in
//     the private temporary folder, at most kPackageCap bytes (a larger announced
//     length is "response_body_too_large" before a byte is read), within the time-out
//     of package_download_timeout for the length its host announces, else
//     "update_download_timeout" (so is a minute with under 1 KiB/s); a status outside
//     2xx is "`Download request failed with status: 404 Not Found`";
//  4. `minisign -V` with the settings' public key: "update_signature_invalid";
//  5. `dpkg-deb --field`: Package kelvo, the feed's Version, this Architecture, else
//     "update_package_mismatch";
//  6. the opener starts the desktop's application for application/vnd.debian.binary-
//     package with the file; none listed: "update_installer_unavailable|<path>", the
//     verified file kept for `sudo apt install <path>`.
// A file that failed a check is removed at once and never opened.
Status install_desktop_app_update(const UpdaterSettings& settings, DesktopOpener* opener);

// How long the download of a package of `length` bytes may take, from the request to
// its last byte: settings.download_floor plus settings.download_per_mib for each MiB
// begun, the length taken as kPackageCap when it is unknown or larger.
std::chrono::milliseconds package_download_timeout(std::optional<uint64_t> length, const UpdaterSettings& settings);

// "Not Found" for 404 and the other reason phrases of RFC 9110; "" for an unknown code.
std::string_view http_reason_phrase(int status);

}  // namespace kelvo::app_updates
