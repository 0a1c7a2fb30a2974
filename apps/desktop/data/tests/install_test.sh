#!/bin/sh
# Installs the build into a temporary prefix and checks what a desktop needs from it: both
# programs, a valid desktop entry and AppStream metainfo naming each other, the icon in every
# size of the hicolor theme, and manual pages that render without warnings.
#
#   install_test.sh BUILD-DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT INT TERM
fail() {
  echo "install-layout: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null

for program in lumetra lumetra-cli; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
desktop="$prefix/share/applications/com.lumetra.app.desktop"
metainfo="$prefix/share/metainfo/com.lumetra.app.metainfo.xml"
for file in "$desktop" "$metainfo" "$prefix/share/icons/hicolor/scalable/apps/com.lumetra.app.svg" \
  "$prefix/share/man/man1/lumetra.1.gz" "$prefix/share/man/man1/lumetra-cli.1.gz"; do
  [ -s "$file" ] || fail "${file#"$prefix"/} is not installed"
done

desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
appstreamcli validate --no-net "$metainfo" >/dev/null || fail "the metainfo does not validate"

# The entry opens files with the installed program, under the icon and window class it names.
grep -qx 'Exec=lumetra %F' "$desktop" || fail "Exec must run lumetra with the files (%F)"
grep -qx 'Icon=com.lumetra.app' "$desktop" || fail "Icon must name the installed icon"
grep -qx 'Categories=AudioVideo;Audio;' "$desktop" || fail "Categories"
grep -qx 'StartupWMClass=Lumetra' "$desktop" || fail "StartupWMClass must be the window's class"
for type in audio/wav audio/flac audio/mpeg audio/mp4 audio/aac audio/x-aiff; do
  grep '^MimeType=' "$desktop" | tr ';=' '\n\n' | grep -qx "$type" || fail "MimeType lacks $type"
done
grep -q '<launchable type="desktop-id">com.lumetra.app.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not launch the desktop entry"

# PNG width and height are the big-endian words at bytes 16 and 20.
for size in 16 24 32 48 64 128 256 512; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/com.lumetra.app.png"
  [ -s "$png" ] || fail "no ${size}x${size} icon"
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
  [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done

for page in lumetra lumetra-cli; do
  warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
done

# The installed programs run from the prefix.
"$prefix/bin/lumetra" --print-build-identity | grep -q '"app_version":"1.4.1"' ||
  fail "the installed lumetra does not print its build identity"
echo "install-layout: ok"
