#!/usr/bin/env bash
# p11kit-journey.sh OUT_DIR: a process on a remote machine signs with the key
# on the local token, through p11-kit's remoting over an ssh connection.
#
# The local side exports the token with `p11-kit server --provider` (our
# provider) on a Unix socket; ssh -R forwards that socket to the remote
# machine, which loads only p11-kit-client.so. The remote machine lives in
# its own mount and network namespaces: no device service, no provider of
# ours, no X server, only the forwarded connection. The PIN verification
# waits for the token's button, and our confirmation shows on the local
# display, where the user presses it.
#
# Journeys:
#   look    the remote machine sees the forwarded socket and nothing else
#   list    pkcs11-tool --module p11-kit-client.so lists the token and key
#   sign    the remote signs (button OK, locally), openssl verifies there;
#           the signature was made by the local token, all tries kept
#   pulled  the local token is pulled out while it waits for its button:
#           the remote call fails with a clear error, no try spent, the
#           server keeps running; plugged back in, the remote signs again
#
# Runs as root inside run-isolated. Needs: p11-kit, p11-kit-client.so,
# sshd, ssh, pkcs11-tool, openssl, unshare, nsenter, ip, Xvfb, openbox,
# xdotool.
set -euo pipefail
OUT=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=remote-common.sh
. "$HERE/remote-common.sh"
begin_run

start_desktop_and_token
say "p11-kit server --provider $PROVIDER on $LOCAL_SOCKET"
start_p11kit_server
say "the remote machine: its own mount and network namespaces, its own sshd on its loopback"
start_remote_machine "$OUT/remote"
STEPS=(env P11_KIT_SERVER_ADDRESS="unix:path=$REMOTE_SOCKET" bash "$HERE/remote-steps.sh")

# remote_step NAME INPUT BUTTONS STEP...: runs a step on the remote machine,
# answering the token's button locally. Sets rc and answered; the step's
# output is in OUT/NAME.out.
remote_step() {
    local name=$1 input=$2 buttons=$3
    shift 3
    local -a answers
    read -r -a answers <<<"$buttons"
    printf '%s\n' "$input" | on_remote "${STEPS[@]}" "$@" >"$OUT/$name.out" 2>&1 &
    local pid=$!
    answer_buttons_while "$pid" "${answers[@]}"
    rc=0
    wait "$pid" || rc=$?
    sed 's/^/    /' "$OUT/$name.out"
}

say "=== what the remote machine can reach"
remote_step look "" "" look
[ "$rc" = 0 ] || fail "ssh to the remote machine failed"
grep -q 'p11-kit socket: forwarded' "$OUT/look.out" || fail "the socket was not forwarded"
grep -q 'device service: absent' "$OUT/look.out" || fail "the remote machine reaches the device service"
grep -q 'our provider: absent' "$OUT/look.out" || fail "the remote machine has our provider"
grep -q 'X servers: 0' "$OUT/look.out" || fail "the remote machine sees an X server"

say "=== the token, listed on the remote machine through p11-kit-client.so"
remote_step list "" "" list
[ "$rc" = 0 ] || fail "pkcs11-tool on the remote machine failed"
grep -q 'token label *: Remote token' "$OUT/list.out" || fail "the remote machine does not see the token"
grep -q "label: *$KEY_LABEL" "$OUT/list.out" || fail "the remote machine does not see the key"

say "=== the remote machine signs; the button is pressed on the local side"
signs_before=$(token_signatures)
remote_step sign "$PIN" "ok ok" sign "$KEY_ID"
[ "$rc" = 0 ] || fail "the remote signature failed"
grep -q 'remote: openssl: Verified OK' "$OUT/sign.out" || fail "openssl did not verify the signature"
[ "$answered" -ge 1 ] || fail "no confirmation on the local display"
signs=$(( $(token_signatures) - signs_before ))
[ "$signs" = 1 ] || fail "our provider on the local side made $signs signatures"
say "$answered button confirmations on the local display; our provider on the local side made the signature; openssl verified it on the remote machine"
[ "$(tries_left)" = "$MAX_TRIES" ] || fail "a right PIN did not keep all tries"

say "=== the local token is pulled out while it waits for its button"
before=$(tries_left)
remote_step pulled "$PIN" "unplug" sign "$KEY_ID"
[ "$rc" != 0 ] || fail "the remote signature succeeded without the token"
grep -q 'CKR_DEVICE_REMOVED' "$OUT/pulled.out" || fail "the remote call did not fail with CKR_DEVICE_REMOVED"
grep -q 'Verified OK' "$OUT/pulled.out" && fail "a signature was verified"
say "user PIN tries left: $before before, $(tries_left) after"
[ "$(tries_left)" = "$before" ] || fail "the tries changed without a PIN judged"
kill -0 "$P11KIT_PID" 2>/dev/null || fail "p11-kit server is gone"
say "plug the token back in; the remote machine signs again"
"$APP/device-service" plug "$SLOT" --state "$OUT/token" >/dev/null
remote_step again "$PIN" "ok ok" sign "$KEY_ID"
[ "$rc" = 0 ] && grep -q 'Verified OK' "$OUT/again.out" || fail "no signature after plugging the token back in"

say "=== no PIN in any log"
cp /tmp/Kavix*_MPHVX.log "$OUT/"
no_pin_in "$OUT"/Kavix*_MPHVX.log "$OUT/service.log" "$OUT/p11-kit-server.log" "$OUT/remote/sshd.log" \
    "$OUT/remote/machine.log" "$OUT"/*.out
say "all journeys done"
