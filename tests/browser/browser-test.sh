#!/bin/sh
# browser-test.sh PACKAGE_DIR OUT_DIR SCREENSHOT_DIR BROWSER [JOURNEY...]: the
# browser journeys of BROWSER (firefox or chromium) as a test, on the Debian
# package built and unpacked by tests/install/package-build.sh. The
# package's application directory is mounted at its installed place in a
# private mount namespace (run-isolated), where the provider is registered
# the way the installed package registers it, and the journeys run:
#   firefox   the package's postinst merges the provider into Firefox's
#             enterprise policy (a private tmpfs on its policy folder);
#   chromium  the session's registration (mphvx-session register, run at
#             login by the autostart entry) adds it to the user's NSS
#             database, and a managed policy (a private tmpfs on
#             /etc/chromium) lets Chromium choose the bank's certificate.
# Nothing of the machine's own installation or browser set-up is touched.
# MPHVX_SCREEN_GRAB names the screenshot program.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
app=/opt/apps/com.vyr.mphvx/files/bin
firefox_policy_dir=/usr/lib/firefox-esr/distribution

if [ "${1:-}" = --inside ]; then
    shift
    package=$1 out=$2 shots=$3 browser=$4
    shift 4
    mkdir -p "$out"
    export HOME="$out/home"
    rm -rf "$HOME"
    mkdir -m 700 "$HOME"
    case "$browser" in
    firefox)
        mount -t tmpfs -o mode=0755 tmpfs "$firefox_policy_dir"
        rm -rf "$out/control"
        dpkg-deb -e "$package"/mphvx_*.deb "$out/control"
        "$out/control/postinst" configure
        echo "Firefox's policy after the package's postinst:"
        sed 's/^/    /' "$firefox_policy_dir/policies.json"
        ;;
    chromium)
        # /etc/chromium keeps Debian's master_preferences; the policy folder
        # is made in a private copy of it.
        mkdir -p "$out/etc-chromium"
        cp -a /etc/chromium/. "$out/etc-chromium/"
        mount -t tmpfs -o mode=0755 tmpfs /etc/chromium
        cp -a "$out/etc-chromium/." /etc/chromium/
        mkdir -p /etc/chromium/policies/managed
        cat >/etc/chromium/policies/managed/bank-client-certificate.json <<'JSON'
{
  "AutoSelectCertificateForUrls": [
    "{\"pattern\":\"https://localhost:8443\",\"filter\":{\"ISSUER\":{\"CN\":\"Test Bank Customer CA\"}}}"
  ]
}
JSON
        echo "Chromium's managed policy:"
        sed 's/^/    /' /etc/chromium/policies/managed/bank-client-certificate.json
        "$app/mphvx-session" register
        modutil -dbdir "sql:$HOME/.pki/nssdb" -list 2>/dev/null | grep -E '^ *[0-9]+\. ' | sed 's/^/    /'
        ;;
    *) echo "no browser $browser" >&2; exit 2 ;;
    esac
    if [ $# -eq 0 ]; then
        case "$browser" in
        firefox) set -- signin cancel wrong-pin tls13 pulled busy ;;
        chromium) set -- signin cancel wrong-pin pulled ;;
        esac
    fi
    MPHVX_BROWSER=$browser exec bash "$here/browser-journey.sh" "$out" "$shots" "$@"
fi

package=$(cd "$1" && pwd)
out=$2
shots=$3
browser=$4
shift 4
: "${MPHVX_SCREEN_GRAB:?the screenshot program}"
case "$browser" in
firefox) command -v firefox-esr >/dev/null || { echo "firefox-esr is not installed" >&2; exit 1; }
    [ -d "$firefox_policy_dir" ] || { echo "no $firefox_policy_dir" >&2; exit 1; } ;;
chromium) command -v chromium >/dev/null || { echo "chromium is not installed" >&2; exit 1; }
    [ -d /etc/chromium ] || { echo "no /etc/chromium" >&2; exit 1; } ;;
*) echo "usage: browser-test.sh PACKAGE_DIR OUT_DIR SCREENSHOT_DIR firefox|chromium [JOURNEY...]" >&2; exit 2 ;;
esac
[ -d "$package/root$app" ] || { echo "no unpacked package in $package" >&2; exit 1; }
echo "package: $(basename "$package"/mphvx_*.deb), unpacked in $package/root"
run_isolated=${RUN_ISOLATED:-$(dirname "$MPHVX_SCREEN_GRAB")/run-isolated}
mkdir -p "$out"
out=$(cd "$out" && pwd)
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)
# The screenshot program and the journeys' shared steps stay reachable when
# the trees are under /tmp.
exec "$run_isolated" "$package/root$app" --keep "$package" --keep "$out" --keep "$shots" --keep "$here" \
    --keep "$(cd "$here/../support" && pwd)" --keep "$(dirname "$MPHVX_SCREEN_GRAB")" -- \
    sh "$here/browser-test.sh" --inside "$package" "$out" "$shots" "$browser" "$@"
