# Shared by the remote journeys (sourced, not run): the desktop, the token,
# the private OpenSSH server and the button answers.
#
# Runs as root inside run-isolated: a private /tmp, the build's bin/ at the
# application directory, a network namespace with only loopback up.
# The caller sets OUT (results and logs) before sourcing and calls begin_run.

APP=/opt/apps/com.vyr.mphvx/files/bin
PROVIDER="$APP/libQ7P11_MPHVX.so"
PIN=60913520
WRONG_PIN=13572468
KEY_ID=5353
KEY_LABEL="SSH key"
CONFIRM_TITLE="Orvane提示信息"   # our confirmation dialog
SSHD_PORT=2222
# shellcheck source=../support/journey-steps.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/journey-steps.sh"

# begin_run: a fresh OUT; what the run starts is stopped when it ends.
begin_run() {
    rm -rf "$OUT"
    mkdir -p "$OUT"
    trap cleanup EXIT
}

# --- the desktop ----------------------------------------------------------
# A private X server on the first free display, with a window manager; the
# PIN pad daemon, started by the first process that needs a confirmation,
# shows its dialogs there.
start_desktop() {
    local fifo
    fifo=$(mktemp -u /tmp/xvfb-display.XXXXXX)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    pids+=($!)
    local display
    display=$(head -n 1 "$fifo")
    rm -f "$fifo"
    [ -n "$display" ] || fail "Xvfb did not start"
    export DISPLAY=":$display"
    openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
}

visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true; }

# --- the token --------------------------------------------------------------
# start_token [quiet]: a fresh virtual token whose PIN verification waits
# for its button, served by our device service, with an RSA-2048 key pair
# made through our provider. Sets SLOT; the button then waits for a press.
# "quiet": the token never waits for its button (for figures).
start_token() {
    local wait_on_verify=yes
    [ "${1:-}" = quiet ] && wait_on_verify=no
    rm -rf "$OUT/token"
    mkdir -m 700 "$OUT/token"
    SLOT=$("$APP/device-service" provision --state "$OUT/token" label="Remote token" button_on_verify=$wait_on_verify)
    "$APP/device-service" serve --state "$OUT/token" --verbose >"$OUT/service.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S /tmp/.VYR_MPHVX.sock ] && break; sleep 0.05; done
    [ -S /tmp/.VYR_MPHVX.sock ] || fail "the device service did not start"
    # While setting up, the button confirms at once.
    pkcs11-tool --module "$PROVIDER" --login --pin "$PIN" --keypairgen --key-type rsa:2048 \
        --id "$KEY_ID" --label "$KEY_LABEL" >"$OUT/setup.log" 2>&1 ||
        { cat "$OUT/setup.log"; fail "key generation"; }
    [ "$wait_on_verify" = no ] || "$APP/device-service" button "$SLOT" manual --state "$OUT/token" >/dev/null
    MAX_TRIES=$(sed -n 's/^user_max_tries *= *//p' "$OUT/token/tokens/$SLOT/pins.conf")
}

tries_left() { sed -n 's/^user_tries_left *= *//p' "$OUT/token/tokens/$SLOT/pins.conf"; }
token_signatures() { grep -c 'C_Sign rv=00000000' /tmp/KavixP11_MPHVX.log 2>/dev/null || true; }

# start_desktop_and_token: how a journey begins, said as it goes: the local
# display, then the token whose button waits for a press.
start_desktop_and_token() {
    say "start a private X server with a window manager: the local display"
    start_desktop
    say "a virtual token whose PIN verification waits for its button, with an RSA-2048 key pair"
    start_token
    say "the button now waits for a press; user PIN tries left: $(tries_left) of $MAX_TRIES"
}

# answer_button ANSWER SECONDS: waits for our confirmation dialog on the
# local display and answers it on the token: "ok", "cancel" or "unplug"
# (the token is pulled out while it waits). Fails when no dialog appears.
answer_button() {
    local answer=$1 limit=$2 dialog="" i
    for i in $(seq $((limit * 5))); do
        dialog=$(visible "$CONFIRM_TITLE")
        [ -n "$dialog" ] && break
        sleep 0.2
    done
    [ -n "$dialog" ] || fail "no confirmation dialog on the local display ($DISPLAY) within $limit s"
    local pid
    pid=$(xdotool getwindowpid "$dialog" 2>/dev/null || echo "?")
    say "our confirmation '$(xdotool getwindowname "$dialog")' is on the local display $DISPLAY (process $pid, $(cat "/proc/$pid/comm" 2>/dev/null || echo unknown))"
    if [ "$answer" = unplug ]; then
        say "pull the token out while it waits for its button"
        "$APP/device-service" unplug "$SLOT" --state "$OUT/token" >/dev/null
    else
        say "press the token's button: $answer"
        "$APP/device-service" press "$SLOT" "$answer" --state "$OUT/token" >/dev/null
    fi
    # Gone, or another one already up (the next login of the same call).
    for i in $(seq 100); do [ "$(visible "$CONFIRM_TITLE")" != "$dialog" ] && return 0; sleep 0.1; done
    fail "our confirmation did not close after the button"
}

# --- OpenSSH ----------------------------------------------------------------
# The PIN reaches ssh and ssh-add through SSH_ASKPASS, never a terminal: the
# askpass program records each prompt it was shown (never the answer) and
# answers with the PIN in ASKPASS_PIN_FILE.
setup_askpass() {
    mkdir -p "$OUT/askpass"
    chmod 700 "$OUT/askpass"
    cat >"$OUT/askpass/askpass" <<'EOF'
#!/bin/sh
printf '%s\n' "$1" >>"$ASKPASS_LOG"
cat "$ASKPASS_PIN_FILE"
EOF
    chmod 700 "$OUT/askpass/askpass"
    export SSH_ASKPASS="$OUT/askpass/askpass" SSH_ASKPASS_REQUIRE=force
    export ASKPASS_LOG="$OUT/askpass.log" ASKPASS_PIN_FILE="$OUT/askpass/pin"
    : >"$ASKPASS_LOG"
}
askpass_answers() { (umask 077; printf '%s\n' "$1" >"$ASKPASS_PIN_FILE"); }
askpass_prompts() { wc -l <"$ASKPASS_LOG"; }

# write_sshd_config DIR AUTHORIZED_KEYS: a private sshd's configuration,
# host key and known_hosts line for the client, all under DIR. It listens
# on loopback only, takes keys only, and lets clients forward Unix sockets.
write_sshd_config() {
    local dir=$1 keys=$2
    mkdir -p "$dir"
    chmod 700 "$dir"
    rm -f "$dir/host_ed25519" "$dir/host_ed25519.pub"
    ssh-keygen -q -t ed25519 -N '' -C "private sshd" -f "$dir/host_ed25519"
    cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$SSHD_PORT
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowStreamLocalForwarding yes
StreamLocalBindUnlink yes
LogLevel VERBOSE
EOF
    printf '[127.0.0.1]:%s %s\n' "$SSHD_PORT" "$(cut -d' ' -f1,2 "$dir/host_ed25519.pub")" >"$dir/known_hosts"
}

# start_sshd DIR: the sshd of DIR in the current namespaces. Its
# privilege-separation folder lives under /run, which gets a private tmpfs.
start_sshd() {
    local dir=$1
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir -m 0755 /run/sshd
    /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$dir/sshd.pid" ] && return 0; sleep 0.05; done
    fail "sshd did not start: $(cat "$dir/sshd.log")"
}

# The client's options: only the private server's host key is trusted, no
# configuration file, no password or keyboard methods, no agent unless asked.
ssh_options() {
    local dir=$1
    echo -F /dev/null -p "$SSHD_PORT" -o UserKnownHostsFile="$dir/known_hosts" -o StrictHostKeyChecking=yes \
        -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o IdentitiesOnly=yes \
        -o ConnectTimeout=10
}

# --- the remote machine -----------------------------------------------------
# start_remote_machine DIR [KEEP...]: a second machine in new mount and network
# namespaces (remote-machine.sh), with its own sshd that lets in the
# ordinary key DIR/user_ed25519 (the user's login there; the token's key is
# what travels through the connection); it sees the folders KEEP of the
# local side even when they lie under /tmp. Sets REMOTE_PID, the process whose
# namespaces are the remote machine's.
start_remote_machine() {
    local dir=$1
    shift
    mkdir -p "$dir"
    ssh-keygen -q -t ed25519 -N '' -C "login to the remote machine" -f "$dir/user_ed25519"
    write_sshd_config "$dir" "$dir/user_ed25519.pub"
    rm -f "$dir/remote.pid"
    unshare --mount --net --propagation private --kill-child -- \
        bash "$(dirname "${BASH_SOURCE[0]}")/remote-machine.sh" "$dir" "$@" >"$dir/machine.log" 2>&1 &
    for _ in $(seq 100); do [ -s "$dir/remote.pid" ] && break; sleep 0.05; done
    [ -s "$dir/remote.pid" ] || fail "the remote machine did not start: $(cat "$dir/machine.log")"
    REMOTE_PID=$(cat "$dir/remote.pid")
    # unshare itself ignores SIGTERM while it waits: the machine's own shell
    # is the one to stop, and it stops its sshd.
    pids+=("$REMOTE_PID")
    REMOTE_DIR=$dir
}

# The socket the local p11-kit server exports the token on, and where the
# forwarded connection ends on the remote machine.
LOCAL_SOCKET=/tmp/p11-kit-local/pkcs11
REMOTE_SOCKET=/run/user/0/p11-kit/pkcs11

# start_p11kit_server: exports the token through our provider on
# LOCAL_SOCKET. The server, and the provider in it, run on the local side
# with the local display: the PIN pad daemon they start shows there.
# Sets P11KIT_PID.
start_p11kit_server() {
    mkdir -p -m 0700 "$(dirname "$LOCAL_SOCKET")"
    rm -f "$LOCAL_SOCKET"
    p11-kit server -f --provider "$PROVIDER" -n "$LOCAL_SOCKET" "pkcs11:" >"$OUT/p11-kit-server.log" 2>&1 &
    P11KIT_PID=$!
    pids+=("$P11KIT_PID")
    for _ in $(seq 100); do [ -S "$LOCAL_SOCKET" ] && return 0; sleep 0.05; done
    fail "p11-kit server did not start: $(cat "$OUT/p11-kit-server.log")"
}

# on_remote COMMAND...: runs COMMAND on the remote machine through ssh, the
# local p11-kit socket forwarded to REMOTE_SOCKET there (ssh -R). Only the
# ssh client joins the remote machine's network: it stays on the local side
# for everything else, the p11-kit socket included.
on_remote() {
    local options
    read -r -a options <<<"$(ssh_options "$REMOTE_DIR")"
    nsenter --net="/proc/$REMOTE_PID/ns/net" -- ssh "${options[@]}" -i "$REMOTE_DIR/user_ed25519" \
        -o IdentityAgent=none -o ExitOnForwardFailure=yes -R "$REMOTE_SOCKET:$LOCAL_SOCKET" root@127.0.0.1 "$@"
}

# answer_buttons_while PID ANSWER...: while PID runs, answers each of our
# confirmation dialogs that comes up on the local display with the next
# answer. Sets answered; fails on a dialog too many.
answer_buttons_while() {
    local pid=$1
    shift
    local answers=("$@")
    answered=0
    while kill -0 "$pid" 2>/dev/null; do
        if [ -n "$(visible "$CONFIRM_TITLE")" ]; then
            [ "$answered" -lt ${#answers[@]} ] || fail "the token asked for its button a time too many"
            answer_button "${answers[$answered]}" 1
            answered=$((answered + 1))
        fi
        sleep 0.1
    done
}

# no_pin_in FILE...: fails when a PIN, right or wrong, shows in any of the
# files, as text or as the hex dump of its characters.
no_pin_in() {
    local secret form found
    hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n' | tr a-f A-F | sed 's/../& /g; s/ $//'; }
    for secret in "$PIN" "$WRONG_PIN"; do
        for form in "$secret" "$(hex "$secret")"; do
            found=$(grep -l -F -- "$form" "$@" 2>/dev/null || true)
            [ -z "$found" ] || fail "a PIN in $found"
        done
    done
    say "no PIN, right or wrong, in: $(for f in "$@"; do [ -f "$f" ] && printf '%s ' "$(basename "$f")"; done)"
}
