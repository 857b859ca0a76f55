#!/usr/bin/env bash
# Removes what `make install` put under a prefix: the program, its hicolor icon and its
# desktop entry; then refreshes the desktop's handler cache and the icon cache there, so
# kelvo: links and the application list no longer name the program.
# Usage: uninstall-launcher.sh <prefix>   (DESTDIR honoured, as the install does)
set -euo pipefail
prefix="${DESTDIR:-}$1"
applications="$prefix/share/applications"
icons="$prefix/share/icons/hicolor"
for f in "$prefix/bin/kelvon" "$prefix/bin/kelvo-core" "$prefix/bin/kelvo-window" "$prefix/bin/kelvo-cloud-files" "$prefix/bin/kelvo-pdf-page" "$icons/scalable/apps/kelvo.svg" "$applications/kelvo.desktop"; do
  if [[ -e "$f" || -L "$f" ]]; then
    rm -f -- "$f"
    echo "Removed: $f"
  fi
done
if [[ -z "${DESTDIR:-}" ]]; then
  if [[ -d "$applications" ]] && command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$applications" || true
  fi
  if [[ -f "$icons/icon-theme.cache" ]] && command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -t "$icons" || true
  fi
fi
