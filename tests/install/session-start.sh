#!/bin/sh
# session-start.sh ROOT: a new desktop session of a user on a machine
# with the package installed. Run inside run-isolated with the package's
# application directory mounted at its place, as root with a fresh home.
# ROOT is where the package's other files are: the unpacked package, or /
# after a real install.
# - the systemd user unit passes systemd-analyze verify;
# - without a systemd user manager, the XDG autostart entry starts the
#   device service (state under ~/.local/state) and registers the provider
#   in the user's NSS database, once, however often it runs, leaving
#   another module alone;
# - after a real install (ROOT /), Firefox's policy names the provider;
# - the user provisions the first virtual token, which the provider sees.
set -eu
root=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

app=/opt/apps/com.vyr.mphvx/files/bin
work=$(mktemp -d /tmp/session.XXXXXX)
service_pid=""
cleanup() { [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true; }
trap cleanup EXIT

step "systemd-analyze verify the user unit"
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$root/usr/lib/systemd/user/mphvx-device-service.service" ||
    fail "systemd-analyze verify"
grep -qx 'ExecStart=/opt/apps/com.vyr.mphvx/files/bin/device-service serve --state %S/mphvx-device-service' \
    "$root/usr/lib/systemd/user/mphvx-device-service.service" || fail "the unit does not serve the user's state"

export HOME="$work/home"
mkdir -m 700 "$HOME"
unset XDG_STATE_HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME
db="$HOME/.pki/nssdb"
state="$HOME/.local/state/mphvx-device-service"
step "the user's NSS database already has another module"
mkdir -p "$db"
certutil -N -d "sql:$db" --empty-password
modutil -dbdir "sql:$db" -add "Other module" -libfile /usr/lib/softhsm/libsofthsm2.so -force >/dev/null
cp "$db/pkcs11.txt" "$work/pkcs11.before"

exec_line=$(sed -n 's/^Exec=//p' "$root/etc/xdg/autostart/mphvx-session.desktop")
for login in 1 2; do
    step "login $login: the autostart entry runs: $exec_line"
    sh -c "$exec_line" 2>&1 | sed 's/^/    /'
    for _ in $(seq 100); do [ -S /tmp/.VYR_MPHVX.sock ] && break; sleep 0.05; done
    [ -S /tmp/.VYR_MPHVX.sock ] || fail "no device service after login $login"
done
sleep 0.5
service_pid=$(pgrep -f "device-service serve --state $state" || true)
[ "$(echo "$service_pid" | grep -c .)" = 1 ] || fail "device services for the user: '$service_pid'"
echo "    one device service (process $service_pid) serves $state"
[ "$(stat -c %a "$state")" = 700 ] || fail "the state folder has mode $(stat -c %a "$state")"
[ "$(grep -cxF "library=$app/libQ7P11_MPHVX.so" "$db/pkcs11.txt")" = 1 ] || fail "our module is not registered once: $(cat "$db/pkcs11.txt")"
grep -A1 -xF "library=$app/libQ7P11_MPHVX.so" "$db/pkcs11.txt" | grep -qx 'name=MPHVX token' || fail "our module's name"
grep -A1 -xF 'library=/usr/lib/softhsm/libsofthsm2.so' "$db/pkcs11.txt" | grep -qx 'name=Other module' ||
    fail "the other module is gone: $(cat "$db/pkcs11.txt")"
modutil -dbdir "sql:$db" -list 2>/dev/null | grep -E '^ *[0-9]+\. ' | sed 's/^/    /'

step "a fresh home without an NSS database: the manager's registration makes one, starts no service"
HOME="$work/home2" sh -c "mkdir -m 700 \$HOME && $app/mphvx-session register" 2>&1 | sed 's/^/    /'
grep -qxF "library=$app/libQ7P11_MPHVX.so" "$work/home2/.pki/nssdb/pkcs11.txt" || fail "no registration in a new database"
# (Other processes of the machine are visible here: look for this home's.)
[ -z "$(pgrep -f "device-service serve --state $work/home2" || true)" ] || fail "register started a service"

if [ "$root" = / ] && [ -d /usr/lib/firefox-esr ]; then
    step "Firefox: the installed package's entry in its enterprise policy"
    grep -q "\"MPHVX token\": \"$app/libQ7P11_MPHVX.so\"" /usr/lib/firefox-esr/distribution/policies.json ||
        fail "Firefox's policies do not name the provider"
fi

step "the first virtual token"
slot=$("$app/device-service" provision label="First token")
"$app/device-service" list | sed 's/^/    /'
pkcs11-tool --module "$app/libQ7P11_MPHVX.so" -L 2>&1 | tee "$work/slots.txt" | sed 's/^/    /'
grep -q 'First token' "$work/slots.txt" || fail "the provider does not see the new token (slot $slot)"
echo "session start: ok"
