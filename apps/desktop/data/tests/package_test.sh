#!/bin/sh
# Builds the Debian package from the build, unpacks it into a temporary root and runs the
# unpacked programs: what `apt install` would put on a machine works without the build.
#
#   package_test.sh BUILD-DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
fail() {
  echo "package: $*" >&2
  exit 1
}

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/lumetra_*.deb)
[ -f "$deb" ] || fail "no package was written"

# Dependencies come from the linked libraries (dpkg-shlibdeps), plus the encoder program.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libavformat libavcodec libtag libsqlite3 libwebkit2gtk-4.1 libgtk-3 ffmpeg; do
  echo "$depends" | tr ',' '\n' | grep -q "^ *$library" || fail "Depends lacks $library: $depends"
done

# The description reads as written: no list separators from the build's own strings.
description=$(dpkg-deb -f "$deb" Description)
case "$description" in
  *";"*) fail "the Description holds a stray \";\": $description" ;;
esac
echo "$description" | grep -q "^ loudness, sample peak and 4x true peak)" ||
  fail "the Description's lines are not as written: $description"

dpkg-deb -x "$deb" "$work/root"
for file in usr/bin/lumetra usr/bin/lumetra-cli usr/share/applications/com.lumetra.app.desktop \
  usr/share/metainfo/com.lumetra.app.metainfo.xml \
  usr/share/icons/hicolor/256x256/apps/com.lumetra.app.png usr/share/man/man1/lumetra-cli.1.gz; do
  [ -e "$work/root/$file" ] || fail "the package lacks /$file"
done

version=$("$work/root/usr/bin/lumetra-cli" --version)
[ "$version" = "lumetra-cli 1.4.1" ] || fail "unpacked lumetra-cli --version printed: $version"
identity=$("$work/root/usr/bin/lumetra" --print-build-identity)
echo "$identity" | grep -q '^{"git_commit":"[0-9a-f]\{40\}","git_dirty":\(true\|false\),"lock_hash":"[0-9a-f]\{64\}","app_version":"1.4.1"}$' ||
  fail "unpacked lumetra --print-build-identity printed: $identity"
echo "package: ok ($(basename "$deb"))"
