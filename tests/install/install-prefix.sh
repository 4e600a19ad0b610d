#!/bin/sh
# install-prefix.sh BUILD_DIR: "cmake --install" with CMake's default prefix
# puts the application directory at its fixed place (below DESTDIR) and
# only the parts that follow the prefix below /usr/local.
set -eu
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
dest=$(mktemp -d /tmp/install-prefix.XXXXXX)
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" >/dev/null
app=/opt/apps/com.vyr.mphvx/files/bin
for f in libQ7P11_MPHVX.so libQ7Token_MPHVX.so pinpad-daemon openPinpadDaemon.sh keymanager device-service mphvx-session; do
    [ -f "$dest$app/$f" ] || fail "$app/$f not installed"
done
[ ! -e "$dest/usr/local/opt" ] || fail "something under /usr/local/opt: $(find "$dest/usr/local/opt" -type f)"
grep -qx "module: $app/libQ7P11_MPHVX.so" "$dest/usr/local/share/p11-kit/modules/mphvx.module" ||
    fail "the module file below the prefix does not name the application directory"
for f in share/applications/keymanager.desktop lib/systemd/user/mphvx-device-service.service share/doc/mphvx/copyright; do
    [ -f "$dest/usr/local/$f" ] || fail "/usr/local/$f not installed"
done
[ -f "$dest/etc/xdg/autostart/mphvx-session.desktop" ] || fail "no autostart entry in /etc/xdg/autostart"
echo "installed with the default prefix:"
(cd "$dest" && find . -type f | sort | sed 's/^\./    /')
