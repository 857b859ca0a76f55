#!/usr/bin/env bash
# The launcher's install rules: `cmake --install` into a temporary prefix whose path
# needs quoting puts the program (and its window process's program), the hicolor icon and a desktop entry that
# desktop-file-validate accepts, handles kelvo: links and starts the installed
# program; with "deb", the Debian package holds the same files for /usr.
# Usage: launcher_install_test.sh <build folder> [deb]
set -euo pipefail
build="$1"
mode="${2:-prefix}"
work="$(mktemp -d)"
# cmake --install rewrites the build folder's manifest: keep a real install's one.
manifest="$build/install_manifest_launcher.txt"
[[ -f "$manifest" ]] && cp -p "$manifest" "$work/manifest.kept"
restore() {
  if [[ -f "$work/manifest.kept" ]]; then cp -p "$work/manifest.kept" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

check_entry() {  # <entry file> <expected program path>
  local entry="$1" program="$2"
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  grep -qx 'MimeType=x-scheme-handler/kelvo;' "$entry" || fail "no kelvo: scheme handler"
  grep -qx 'Icon=kelvo' "$entry" || fail "no icon name"
  # Exec: the program in double quotes (", `, $ and \ escaped, then \ doubled), then %u.
  local quoted="${program//\\/\\\\}"
  quoted="${quoted//\"/\\\"}"
  quoted="${quoted//\`/\\\`}"
  quoted="${quoted//\$/\\\$}"
  quoted="\"${quoted//\\/\\\\}\""
  grep -qxF "Exec=$quoted %u" "$entry" || fail "Exec is not the quoted program: $(grep '^Exec=' "$entry")"
}

if [[ "$mode" == "deb" ]]; then
  (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
  deb="$(ls "$work"/pkg/*.deb)"
  [[ "$(dpkg-deb -f "$deb" Package)" == "kelvo" ]] || fail "package name"
  dpkg-deb -f "$deb" Depends | grep -q 'libgtk-3' || fail "no library dependencies: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -f "$deb" Depends | grep -q 'fuse3' || fail "no fuse3 dependency: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -x "$deb" "$work/root"
  for f in usr/bin/kelvon usr/bin/kelvo-core usr/bin/kelvo-window usr/bin/kelvo-cloud-files usr/bin/kelvo-pdf-page usr/share/icons/hicolor/scalable/apps/kelvo.svg usr/share/applications/kelvo.desktop; do
    [[ -f "$work/root/$f" ]] || fail "the package lacks /$f"
  done
  check_entry "$work/root/usr/share/applications/kelvo.desktop" /usr/bin/kelvon
  echo "PASS: the Debian package"
  exit 0
fi

prefix="$work/a prefix with \$pace \"and\" quotes"
cmake --install "$build" --prefix "$prefix" --component launcher >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
[[ -x "$prefix/bin/kelvon" ]] || fail "no program in bin/"
# The desktop program kelvon becomes, and the window process's program, beside it.
[[ -x "$prefix/bin/kelvo-core" ]] || fail "no desktop program in bin/"
[[ -x "$prefix/bin/kelvo-window" ]] || fail "no window program in bin/"
# The placeholder drive's provider and the PDF page drawer, which the core finds beside it.
for helper in kelvo-cloud-files kelvo-pdf-page; do
  cmp -s "$prefix/bin/$helper" "$build/src/app/$helper" || fail "$helper is not installed beside the program"
done
[[ -s "$prefix/share/icons/hicolor/scalable/apps/kelvo.svg" ]] || fail "no hicolor icon"
check_entry "$prefix/share/applications/kelvo.desktop" "$prefix/bin/kelvon"
# TryExec names the installed program, which the desktop checks before listing it.
grep -qxF "TryExec=$prefix/bin/kelvon" "$prefix/share/applications/kelvo.desktop" || fail "TryExec"
# The installed program is the built one and starts from there (--version needs no display).
cmp -s "$prefix/bin/kelvon" "$build/src/app/kelvon" || fail "the installed program differs from the build's"
cmp -s "$prefix/bin/kelvo-core" "$build/src/app/kelvo-core" || fail "the installed desktop program differs"
cmp -s "$prefix/bin/kelvo-window" "$build/src/app/kelvo-window" || fail "the installed window program differs"
"$prefix/bin/kelvon" --version | grep -q . || fail "the installed program does not start"
# The desktop's launcher (GLib) reads Exec back to the program and hands a link on whole:
# the installed program is swapped for a recorder, so no window opens.
if command -v gio >/dev/null; then
  printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" > "%s"\n' "$work/launched" > "$prefix/bin/kelvon"
  link='kelvo://open?file=a%20b&x=1'
  timeout 20 gio launch "$prefix/share/applications/kelvo.desktop" "$link" || fail "gio launch"
  for _ in $(seq 50); do [[ -s "$work/launched" ]] && break; sleep 0.1; done
  [[ "$(cat "$work/launched")" == "$prefix/bin/kelvon"$'\n'"$link" ]] || fail "launched as: $(cat "$work/launched")"
fi
# The uninstall takes away every program, and the handler cache there forgets the program.
bash "$(dirname "$0")/../../scripts/uninstall-launcher.sh" "$prefix" >"$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log"; fail "uninstall"; }
for f in bin/kelvon bin/kelvo-core bin/kelvo-window bin/kelvo-cloud-files bin/kelvo-pdf-page share/icons/hicolor/scalable/apps/kelvo.svg share/applications/kelvo.desktop; do
  [[ ! -e "$prefix/$f" ]] || fail "the uninstall left $f"
done
if [[ -f "$prefix/share/applications/mimeinfo.cache" ]]; then
  ! grep -q 'kelvo.desktop' "$prefix/share/applications/mimeinfo.cache" || fail "the handler cache still names the program"
fi
echo "PASS: install into a prefix, and its uninstall"
