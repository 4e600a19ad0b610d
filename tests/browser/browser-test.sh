#!/bin/sh
# browser-test.sh BUILD_DIR SCREEN_GRAB [JOURNEY...]: the browser journeys as
# a test. Builds the Debian package from the build tree and unpacks it; the
# package's application directory is then mounted at its installed place in
# a private mount namespace (run-isolated), where the provider is registered
# with Firefox through the enterprise policy, as a bank's installer does,
# and the journeys run. Nothing of the machine's own installation or Firefox
# set-up is touched. Results, logs and screenshots: BUILD_DIR/browser-test/
# and BUILD_DIR/screenshots/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
policy_dir=/usr/lib/firefox-esr/distribution
provider=/opt/apps/com.vyr.mphvx/files/bin/libQ7P11_MPHVX.so

if [ "${1:-}" = --inside ]; then
    # Inside the namespace: the policy folder gets a private tmpfs.
    shift
    out=$1
    shots=$2
    shift 2
    mount -t tmpfs -o mode=0755 tmpfs "$policy_dir"
    python3 "$here/firefox-policy.py" "$policy_dir/policies.json" "MPHVX token" "$provider"
    exec bash "$here/browser-journey.sh" "$out" "$shots" "$@"
fi

build=$(cd "$1" && pwd)
export MPHVX_SCREEN_GRAB=$2
shift 2
[ $# -gt 0 ] || set -- signin cancel wrong-pin tls13 pulled busy
command -v firefox-esr >/dev/null || { echo "firefox-esr is not installed" >&2; exit 1; }
[ -d "$policy_dir" ] || { echo "no $policy_dir" >&2; exit 1; }

work="$build/browser-test"
rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
dpkg -x "$work"/package/*.deb "$work/root"
echo "package: $(basename "$work"/package/*.deb), unpacked into $work/root"
exec "$build/bin/run-isolated" "$work/root/opt/apps/com.vyr.mphvx/files/bin" --keep "$build" --keep "$here" -- \
    sh "$here/browser-test.sh" --inside "$work/run" "$build/screenshots" "$@"
