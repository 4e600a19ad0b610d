#!/usr/bin/env bash
# ssh-journey.sh OUT_DIR: OpenSSH signs in with the RSA key on the token.
#
# The user's public key comes from the token (ssh-keygen -D), a private sshd
# on loopback takes it, and ssh signs in through our provider: the PIN comes
# from an askpass program, the token waits for its button while our
# confirmation dialog is shown on the local display, the user presses it.
#
# Journeys:
#   signin     ssh -I: right PIN, button OK: signed in, all tries kept
#   wrong-pin  ssh -I: a wrong PIN, button OK: refused with ssh's login
#              message, one try less on the token
#   pulled     ssh -I: the token is pulled out while it waits for its
#              button: refused, no try spent; plugged back in
#   agent      ssh-add -s into a running ssh-agent: the agent's PIN prompt
#              (through askpass) and the button, the key is listed; a
#              sign-in through the agent is refused at once, because our
#              keys want the PIN before each signature and the agent cannot
#              ask for it: no signature, no try spent; ssh-add -e
#
# Runs as root inside run-isolated. Needs: sshd, ssh, ssh-agent, ssh-add,
# ssh-keygen, pkcs11-tool, Xvfb, openbox, xdotool.
set -euo pipefail
OUT=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=remote-common.sh
. "$HERE/remote-common.sh"
begin_run

start_desktop_and_token
setup_askpass

say "the public key from the token: ssh-keygen -D $PROVIDER"
ssh-keygen -D "$PROVIDER" >"$OUT/token-keys.pub" 2>"$OUT/keygen.log" || { cat "$OUT/keygen.log"; fail "ssh-keygen -D"; }
sed 's/^/    /' "$OUT/token-keys.pub"
[ "$(grep -c '^ssh-rsa ' "$OUT/token-keys.pub")" = 1 ] || fail "ssh-keygen -D did not list exactly one RSA key"
# The same key as the token's public key object, read without ssh.
pkcs11-tool --module "$PROVIDER" --read-object --type pubkey --id "$KEY_ID" -o "$OUT/token-key.der" >/dev/null 2>&1
openssl pkey -pubin -inform DER -in "$OUT/token-key.der" -out "$OUT/token-key.pem"
[ "$(ssh-keygen -i -m PKCS8 -f "$OUT/token-key.pem" | cut -d' ' -f2)" = "$(cut -d' ' -f2 "$OUT/token-keys.pub")" ] ||
    fail "ssh-keygen -D gave another key than the token's public key object"
# Mode 0600: after a failed signature ssh looks for a private key under the
# identity file's name and would warn about an open one.
(umask 077; cut -d' ' -f1,2 "$OUT/token-keys.pub" >"$OUT/token-key.pub")
FINGERPRINT=$(ssh-keygen -l -E sha256 -f "$OUT/token-key.pub" | cut -d' ' -f2)
say "one RSA key, the token's own ($FINGERPRINT)"

SSHD="$OUT/sshd"
write_sshd_config "$SSHD" "$OUT/token-key.pub"
start_sshd "$SSHD"
say "a private sshd on 127.0.0.1:$SSHD_PORT (its own host key; authorized_keys: the token's key)"
read -r -a SSH <<<"ssh $(ssh_options "$SSHD")"
REMOTE_COMMAND='echo "signed in as $(id -un) on the private sshd"'
# With IdentitiesOnly, ssh offers a key of the provider only when its public
# key is named as an identity file too: the user's recipe does the same.
DIRECT=(-I "$PROVIDER" -o IdentityFile="$OUT/token-key.pub" -o IdentityAgent=none)

# ssh_run NAME BUTTON [SSH ARGUMENT...]: runs ssh in the background, answers
# the token's button (or "-" for no confirmation expected), and waits for
# ssh. Sets rc; ssh's output is in OUT/NAME.out, its messages in NAME.err.
ssh_run() {
    local name=$1 button=$2
    shift 2
    "${SSH[@]}" -v "$@" root@127.0.0.1 "$REMOTE_COMMAND" >"$OUT/$name.out" 2>"$OUT/$name.err" &
    local ssh_pid=$!
    [ "$button" = - ] || answer_button "$button" 60
    rc=0
    wait "$ssh_pid" || rc=$?
}
accepted() { grep -c "Accepted publickey for root .* $FINGERPRINT" "$SSHD/sshd.log" || true; }
# ssh's own lines about the PIN and the provider, without its debug chatter.
ssh_says() { grep -v '^debug' "$OUT/$1.err" | grep -v '^OpenSSH_\|^Warning: Permanently' | sed 's/^/    ssh: /' || true; }

journey_signin() {
    say "=== ssh -I $PROVIDER: right PIN, button OK"
    askpass_answers "$PIN"
    local prompts=$(askpass_prompts) accepted_before=$(accepted) signs_before=$(token_signatures)
    ssh_run signin ok "${DIRECT[@]}"
    [ "$rc" = 0 ] || { ssh_says signin; fail "ssh -I did not sign in (exit $rc)"; }
    say "the server answered: $(cat "$OUT/signin.out")"
    grep -q 'signed in as root on the private sshd' "$OUT/signin.out" || fail "no answer from the server"
    [ $(( $(accepted) - accepted_before )) = 1 ] || fail "sshd did not log the token's key as accepted"
    say "sshd: $(grep "Accepted publickey" "$SSHD/sshd.log" | tail -n 1 | sed 's/.*\(Accepted\)/\1/')"
    [ $(( $(askpass_prompts) - prompts )) = 1 ] || fail "askpass was not asked for the PIN exactly once"
    say "askpass was asked: '$(tail -n 1 "$ASKPASS_LOG")'"
    local signs=$(( $(token_signatures) - signs_before ))
    say "signatures made by the token through our provider: $signs"
    [ "$signs" -ge 1 ] || fail "the sign-in made no signature on the token"
    [ "$(tries_left)" = "$MAX_TRIES" ] || fail "a right PIN did not keep all tries"
}

journey_wrong_pin() {
    say "=== ssh -I $PROVIDER: a wrong PIN, button OK"
    askpass_answers "$WRONG_PIN"
    local before accepted_before=$(accepted)
    before=$(tries_left)
    ssh_run wrong-pin ok "${DIRECT[@]}"
    [ "$rc" != 0 ] || fail "ssh signed in with a wrong PIN"
    ssh_says wrong-pin
    grep -q 'Permission denied (publickey)' "$OUT/wrong-pin.err" || fail "ssh did not say the server refused"
    grep -q 'PKCS#11 login failed: PIN incorrect' "$OUT/wrong-pin.err" || fail "ssh did not report the refused PIN"
    [ "$(accepted)" = "$accepted_before" ] || fail "sshd accepted a key"
    grep 'C_Login rv=' /tmp/KavixP11_MPHVX.log | tail -n 1 | grep -q 'rv=000000a0' ||
        fail "our provider did not answer CKR_PIN_INCORRECT"
    say "user PIN tries left: $before before, $(tries_left) after"
    [ "$(tries_left)" = $((before - 1)) ] || fail "the wrong PIN did not count down the tries"
}

journey_pulled() {
    say "=== ssh -I $PROVIDER: the token is pulled out while it waits for its button"
    askpass_answers "$PIN"
    local before accepted_before=$(accepted)
    before=$(tries_left)
    ssh_run pulled unplug "${DIRECT[@]}"
    [ "$rc" != 0 ] || fail "ssh signed in without the token"
    ssh_says pulled
    grep -q 'Permission denied (publickey)' "$OUT/pulled.err" || fail "ssh did not say the server refused"
    grep -q 'PKCS#11 login failed' "$OUT/pulled.err" || fail "ssh did not report the failed login"
    grep 'C_Login rv=' /tmp/KavixP11_MPHVX.log | tail -n 1 | grep -q 'rv=00000032' ||
        fail "our provider did not answer CKR_DEVICE_REMOVED"
    [ "$(accepted)" = "$accepted_before" ] || fail "sshd accepted a key"
    say "user PIN tries left: $before before, $(tries_left) after"
    [ "$(tries_left)" = "$before" ] || fail "the tries changed without a PIN judged"
    say "plug the token back in"
    "$APP/device-service" plug "$SLOT" --state "$OUT/token" >/dev/null
}

journey_agent() {
    say "=== ssh-agent: ssh-add -s $PROVIDER, then ssh through the agent"
    local agent_socket=/tmp/agent/agent.sock
    mkdir -m 700 -p /tmp/agent
    # The agent loads providers only from the folders it allows: ours must
    # be named, as it lives in the application directory.
    ssh-agent -D -P "$PROVIDER" -a "$agent_socket" >"$OUT/agent.log" 2>&1 &
    local agent=$!
    pids+=("$agent")
    for _ in $(seq 100); do [ -S "$agent_socket" ] && break; sleep 0.05; done
    [ -S "$agent_socket" ] || fail "ssh-agent did not start"
    export SSH_AUTH_SOCK=$agent_socket
    askpass_answers "$PIN"
    local prompts=$(askpass_prompts)
    ssh-add -s "$PROVIDER" >"$OUT/ssh-add.out" 2>&1 &
    local add=$!
    answer_button ok 60
    wait "$add" || { cat "$OUT/ssh-add.out"; fail "ssh-add -s failed"; }
    say "ssh-add: $(cat "$OUT/ssh-add.out")"
    say "askpass was asked: '$(tail -n 1 "$ASKPASS_LOG")'"
    [ $(( $(askpass_prompts) - prompts )) = 1 ] || fail "ssh-add did not ask for the PIN exactly once"
    ssh-add -L | cut -d' ' -f1,2 | grep -qxF "$(cat "$OUT/token-key.pub")" || fail "the agent does not hold the token's key"
    [ "$(tries_left)" = "$MAX_TRIES" ] || fail "a right PIN did not keep all tries"
    say "the agent holds the token's key, logged in"

    # Our keys ask for the PIN before every signature (CKA_ALWAYS_AUTHENTICATE
    # is true); the agent's PKCS#11 helper has no way to ask for it, so the
    # agent refuses to sign: a clear refusal, no signature, no PIN spent.
    local signs_before=$(token_signatures) accepted_before=$(accepted)
    ssh_run agent - -o IdentityAgent="$agent_socket" -o IdentityFile="$OUT/token-key.pub"
    [ "$rc" != 0 ] || fail "signed in through the agent"
    ssh_says agent
    grep -q 'agent refused operation' "$OUT/agent.err" || fail "ssh did not say the agent refused"
    grep -q 'Permission denied (publickey)' "$OUT/agent.err" || fail "ssh did not say the server refused"
    [ "$(accepted)" = "$accepted_before" ] || fail "sshd accepted a key"
    [ "$(token_signatures)" = "$signs_before" ] || fail "the token signed for the agent"
    [ -z "$(visible "$CONFIRM_TITLE")" ] || fail "a confirmation is open"
    [ "$(askpass_prompts)" = $((prompts + 1)) ] || fail "the agent asked for the PIN again"
    [ "$(tries_left)" = "$MAX_TRIES" ] || fail "the refusal spent a try"
    kill -0 "$agent" 2>/dev/null || fail "ssh-agent is gone"
    say "the agent keeps running; ssh-add -e takes the provider out again"
    ssh-add -e "$PROVIDER" >>"$OUT/ssh-add.out" 2>&1 || fail "ssh-add -e failed"
    [ "$(ssh-add -L 2>/dev/null | grep -c '^ssh-rsa')" = 0 ] || fail "the agent still holds the key"
    unset SSH_AUTH_SOCK
}

for j in signin wrong-pin pulled agent; do
    "journey_${j//-/_}"
done

say "=== no PIN in any log"
cp /tmp/Kavix*_MPHVX.log "$OUT/"
no_pin_in "$OUT"/Kavix*_MPHVX.log "$OUT/service.log" "$SSHD/sshd.log" "$OUT"/*.err "$OUT/agent.log" \
    "$OUT/ssh-add.out" "$OUT/askpass.log" "$OUT/keygen.log"
say "all journeys done"
