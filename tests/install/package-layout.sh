#!/bin/sh
# package-layout.sh PACKAGE_DIR LOAD_CHECK: what is inside the package built
# by package-build.sh, and whether its programs and libraries load.
set -eu
out=$1
loadcheck=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(ls "$out"/mphvx_*.deb)
ddeb=$(ls "$out"/mphvx-dbgsym_*.ddeb)
echo "package: $(basename "$deb"), debug symbols: $(basename "$ddeb")"
[ "$(dpkg-deb -f "$deb" Package)" = mphvx ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 9.0.5-8 ] || fail "package version"
[ "$(dpkg-deb -f "$ddeb" Depends)" = "mphvx (= 9.0.5-8)" ] || fail "the debug symbols depend on $(dpkg-deb -f "$ddeb" Depends)"
# The dependencies come from the binaries: the Qt libraries with versions.
dpkg-deb -f "$deb" Depends | grep -q 'libqt5widgets5 (>= ' || fail "Depends not computed: $(dpkg-deb -f "$deb" Depends)"
root="$out/root"

app="$root/opt/apps/com.vyr.mphvx/files/bin"
binaries="libQ7Token_MPHVX.so libQ7P11_MPHVX.so libQ7SKF_MPHVX.so libQ7Pinpad_MPHVX.so libMPHVX.so pinpad-daemon keymanager device-service"
for f in $binaries openPinpadDaemon.sh mphvx-session firefox-policy; do
    [ -f "$app/$f" ] || fail "missing $f"
done
for f in pinpad-daemon openPinpadDaemon.sh keymanager device-service mphvx-session firefox-policy; do
    [ -x "$app/$f" ] || fail "$f not executable"
done
desktop="$root/usr/share/applications/keymanager.desktop"
[ -f "$desktop" ] || fail "missing the manager's desktop entry"
grep -qx "Exec=/opt/apps/com.vyr.mphvx/files/bin/keymanager" "$desktop" || fail "desktop entry runs $(grep Exec "$desktop")"
[ -f "$root/usr/share/icons/hicolor/128x128/apps/keymanager.png" ] || fail "missing the manager's icon"
module="$root/usr/share/p11-kit/modules/mphvx.module"
[ -f "$module" ] || fail "missing p11-kit module file"
grep -qx "module: /opt/apps/com.vyr.mphvx/files/bin/libQ7P11_MPHVX.so" "$module" || fail "module file names $(cat "$module")"
grep -qx "Exec=/opt/apps/com.vyr.mphvx/files/bin/mphvx-session" "$root/etc/xdg/autostart/mphvx-session.desktop" ||
    fail "the autostart entry does not run mphvx-session"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/xdg/autostart/mphvx-session.desktop ||
    fail "the autostart entry is not a conffile"
unit="$root/usr/lib/systemd/user/mphvx-device-service.service"
[ -f "$unit" ] || fail "missing the user unit"
[ "$(readlink "$root/usr/lib/systemd/user/default.target.wants/mphvx-device-service.service")" = ../mphvx-device-service.service ] ||
    fail "the user unit is not enabled for every user"
# Nothing else.
extra=$(cd "$root" && find . -type f | sort | grep -v '^./opt/apps/com.vyr.mphvx/files/bin/' | grep -vx \
    -e ./usr/share/p11-kit/modules/mphvx.module -e ./usr/share/applications/keymanager.desktop \
    -e ./usr/share/icons/hicolor/128x128/apps/keymanager.png -e ./etc/xdg/autostart/mphvx-session.desktop \
    -e ./usr/lib/systemd/user/mphvx-device-service.service -e ./usr/share/doc/mphvx/copyright \
    -e ./usr/share/doc/mphvx/changelog.Debian.gz -e ./usr/share/lintian/overrides/mphvx || true)
[ -z "$extra" ] || fail "unexpected files: $extra"

# Stripped, and each binary's debug symbols in the debug package under its
# build id.
dpkg-deb -c "$ddeb" | grep -q '\./usr/share/doc/mphvx-dbgsym -> mphvx' || fail "the debug package has no documentation link"
for f in $binaries; do
    readelf -S "$app/$f" | grep -q '\.debug_info' && fail "$f is not stripped"
    readelf -S "$app/$f" | grep -q '\.symtab' && fail "$f keeps its symbol table"
    id=$(readelf -n "$app/$f" | sed -n 's/.*Build ID: //p')
    [ -n "$id" ] || fail "$f has no build id"
    dpkg-deb -c "$ddeb" | grep -q "\./usr/lib/debug/\.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-)\.debug$" ||
        fail "no debug symbols for $f ($id)"
done

# Dependencies resolve from inside the unpacked root: our libraries find each
# other through their run path, everything else comes from the system.
unset LD_LIBRARY_PATH
for f in $binaries; do
    missing=$(ldd "$app/$f" | grep 'not found' || true)
    [ -z "$missing" ] || fail "$f: $missing"
done
ldd "$app/pinpad-daemon" | grep -q "$app/libQ7Token_MPHVX.so" || fail "pinpad-daemon does not take the token core beside it"
ldd "$app/libQ7Pinpad_MPHVX.so" | grep -q "$app/libQ7Token_MPHVX.so" || fail "the PIN pad library does not take the token core beside it"
"$loadcheck" "$app/libQ7Token_MPHVX.so" "$app/libQ7P11_MPHVX.so" "$app/libQ7SKF_MPHVX.so" "$app/libQ7Pinpad_MPHVX.so" \
    "$app/libMPHVX.so" ||
    fail "a library did not load"
echo "package layout and loading: ok"
