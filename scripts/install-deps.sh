#!/usr/bin/env bash
# Installs, when missing, the Debian packages that building and testing Kelvo need.
# Safe to run again: it does nothing when every package is present.
set -euo pipefail

packages=(
  # build and tests
  cmake ninja-build ccache pkg-config g++ lld
  # the check of the libraries' start-up code (objdump, c++filt; g++ brings it too)
  binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets (make fuzz): clang with libFuzzer and the sanitizers
  clang-14 libclang-rt-14-dev
  # libraries of the program
  nlohmann-json3-dev
  libsecret-1-dev libglib2.0-dev
  libasio-dev libicu-dev libssl-dev
  # office documents (ZIP) and compressed Premiere Pro projects (gzip)
  libzip-dev zlib1g-dev
  # the fonts of PDF and Illustrator documents
  libqpdf-dev
  # previews: the first page of a PDF or Illustrator document
  libpoppler-cpp-dev
  # the timeline archive: SQLite 3 with FTS5
  libsqlite3-dev
  # previews: the JPEG thumbnail inside Photoshop documents, PNG thumbnails
  libturbojpeg0-dev libpng-dev
  # previews: TIFF and WebP pictures, the text tile (Cairo, Pango; Korean through Noto CJK)
  libtiff-dev libwebp-dev libcairo2-dev libpango1.0-dev
  # replay videos of a file's versions (ffprobe reads them back in tests)
  ffmpeg
  # the placeholder drive's provider: its sync root as a FUSE file system (fusermount3
  # mounts it for a user and ends the mount when the provider goes)
  libfuse3-dev fuse3
  # WebDAV client and local test servers
  libcurl4-openssl-dev libcpp-httplib-dev openssl
  # the host bridge's loopback HTTP server; wrk drives its benchmark (bench/ only)
  libmicrohttpd-dev wrk
  # the yardstick of the multistatus parse benchmark (bench/ only)
  libxml2-dev
  # the backup yardstick of the capture benchmark (bench/ only)
  restic
  # the yardstick of the preview benchmark (bench/ only)
  libvips-tools
  # the yardstick of the PDF font names benchmark (pdffonts; bench/ only)
  poppler-utils
  # the peak memory of a benchmark's child process (/usr/bin/time; bench/ only)
  time
  # updates: the signature of a downloaded package (minisign) and its control fields
  # (dpkg-deb, with dpkg-query for the program's own package; the tests build packages)
  minisign dpkg
  # the desktop program: windows, webview, embedded interface, tray, notifications
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libdbusmenu-glib-dev
  xdg-utils fonts-noto-cjk
  # the installed-font index (fontconfig) and the font its test looks up
  libfontconfig-dev fonts-dejavu-core
  # the launcher entry: its test checks the installed desktop entry
  desktop-file-utils
  # desktop tests: a display of their own, input and screenshots
  xvfb xauth xdotool imagemagick libx11-dev
  # a window manager for the small-screen layout test (a work area, frames)
  openbox
  # test services: a private D-Bus session with an unlocked keyring
  dbus dbus-x11 gnome-keyring
  # test services: a WebDAV server on loopback
  apache2 apache2-utils
  # test tools: a second reader of the Photoshop text layers and layer records the test writer lays out
  python3-psd-tools
  # test tools: load beside a test that must hold on a busy 2-core machine
  # (taskset -c 0,1 stress-ng --cpu 8; the flake hunt, scripts/stress-tests.sh)
  stress-ng
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
