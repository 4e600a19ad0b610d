#!/bin/sh
# package-layout.sh BUILD_DIR LOAD_CHECK: builds the Debian package from the
# build tree, unpacks it into a scratch root and checks what is inside.
set -eu
build=$1
loadcheck=$2
scratch=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/out/*.deb)
echo "package: $(basename "$deb")"
dpkg-deb --info "$deb" | grep -q "Package: mphvx" || fail "package name"
dpkg-deb --info "$deb" | grep -q "Version: 9.0.5-8" || fail "package version"
dpkg -x "$deb" "$scratch/root"

app="$scratch/root/opt/apps/com.vyr.mphvx/files/bin"
for f in libQ7Token_MPHVX.so libQ7P11_MPHVX.so libQ7SKF_MPHVX.so libQ7Pinpad_MPHVX.so libMPHVX.so pinpad-daemon \
    openPinpadDaemon.sh keymanager; do
    [ -f "$app/$f" ] || fail "missing $f"
done
[ -x "$app/pinpad-daemon" ] || fail "pinpad-daemon not executable"
[ -x "$app/openPinpadDaemon.sh" ] || fail "openPinpadDaemon.sh not executable"
[ -x "$app/keymanager" ] || fail "keymanager not executable"
desktop="$scratch/root/usr/share/applications/keymanager.desktop"
[ -f "$desktop" ] || fail "missing the manager's desktop entry"
grep -qx "Exec=/opt/apps/com.vyr.mphvx/files/bin/keymanager" "$desktop" || fail "desktop entry runs $(grep Exec "$desktop")"
[ -f "$scratch/root/usr/share/icons/hicolor/128x128/apps/keymanager.png" ] || fail "missing the manager's icon"
module="$scratch/root/usr/share/p11-kit/modules/mphvx.module"
[ -f "$module" ] || fail "missing p11-kit module file"
grep -qx "module: /opt/apps/com.vyr.mphvx/files/bin/libQ7P11_MPHVX.so" "$module" || fail "module file names $(cat "$module")"
# Nothing but the application directory (with the device service for
# machines without a hardware token) and the module file.
extra=$(cd "$scratch/root" && find . -type f | grep -v '^./opt/apps/com.vyr.mphvx/files/bin/' |
    grep -v '^./usr/share/p11-kit/modules/mphvx.module$' |
    grep -v '^./usr/share/applications/keymanager.desktop$' |
    grep -v '^./usr/share/icons/hicolor/128x128/apps/keymanager.png$' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"

# Dependencies resolve from inside the unpacked root: our libraries find each
# other through their run path, everything else comes from the system.
unset LD_LIBRARY_PATH
for f in libQ7Token_MPHVX.so libQ7P11_MPHVX.so libQ7SKF_MPHVX.so libQ7Pinpad_MPHVX.so libMPHVX.so pinpad-daemon \
    keymanager; do
    missing=$(ldd "$app/$f" | grep 'not found' || true)
    [ -z "$missing" ] || fail "$f: $missing"
done
ldd "$app/pinpad-daemon" | grep -q "$app/libQ7Token_MPHVX.so" || fail "pinpad-daemon does not take the token core beside it"
ldd "$app/libQ7Pinpad_MPHVX.so" | grep -q "$app/libQ7Token_MPHVX.so" || fail "the PIN pad library does not take the token core beside it"
"$loadcheck" "$app/libQ7Token_MPHVX.so" "$app/libQ7P11_MPHVX.so" "$app/libQ7SKF_MPHVX.so" "$app/libQ7Pinpad_MPHVX.so" \
    "$app/libMPHVX.so" ||
    fail "a library did not load"
echo "package layout and loading: ok"
