#!/usr/bin/env bash
# browser-journey.sh OUT_DIR SCREENSHOT_DIR JOURNEY...
#
# A bank customer signs in to the bank's site in a browser (Firefox ESR or
# Chromium, MPHVX_BROWSER=firefox|chromium) with the key on the token: the
# browser asks for the token's PIN in its own prompt, the token waits for its button
# while our confirmation dialog is shown, the customer presses the button and
# the site shows who signed in. Everything is real: the browser, the
# installed package in the application directory, our device service with a
# virtual token, and a TLS server that demands a client certificate.
#
# Journeys (run in the order given, each with a fresh browser profile):
#   signin     TLS 1.2; right PIN, button OK: the page shows the subject
#   cancel     TLS 1.2; right PIN, button C: the browser's error page, tries kept
#   wrong-pin  TLS 1.2; a wrong PIN, button OK: the browser asks again, the
#              customer gives up: error page, one try less on the token
#   tls13      TLS 1.3: the site asks for an RSA-PSS signature, which the
#              token cannot make: a clear failure, no signature sent
#   pulled     TLS 1.2; the token is pulled out while it waits for its
#              button: error page, the browser keeps running
#   busy       TLS 1.2; the bank's own software has the PIN pad daemon's PIN
#              dialog open, so the daemon cannot show the confirmation: the
#              login is refused at once, error page, the browser keeps running
#              (Firefox only)
#
# Runs as root inside run-isolated (private /tmp and network, the package's
# application directory mounted at its place). The caller has registered
# the provider with the browser: Firefox through its enterprise policy
# (SecurityDevices), Chromium in the NSS database of $HOME, with the managed
# policy that chooses the bank's certificate for the site.
# Needs: Xvfb, openbox, xdotool, firefox-esr or chromium, certutil, pkcs11-tool,
# python3, openssl. MPHVX_SCREEN_GRAB names the screenshot program.
# Prints each step; exits non-zero at the first check that fails.
set -euo pipefail

OUT=$1
SHOTS=$2
shift 2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
APP=/opt/apps/com.vyr.mphvx/files/bin
PROVIDER="$APP/libQ7P11_MPHVX.so"
GRAB=${MPHVX_SCREEN_GRAB:?the screenshot program}
FIREFOX=${FIREFOX:-firefox-esr}
BROWSER=${MPHVX_BROWSER:-firefox}
case "$BROWSER" in
firefox) BROWSER_NAME=Firefox PROMPT_NAME="^Password Required - Mozilla Firefox" ;;
# Chromium's prompt for a security device's password is a window of its own.
chromium) BROWSER_NAME=Chromium PROMPT_NAME="^Unlock Security Device$" ;;
*) echo "no browser $BROWSER" >&2; exit 2 ;;
esac
PIN=60913520
WRONG_PIN=13572468
HOLDER="Zhang Wei 6222021234567890"
PORT=8443
CONFIRM_TITLE="Orvane提示信息"   # our confirmation dialog
BANK_VERIFY_TITLE="验证"         # the PIN pad daemon's PIN dialog
mkdir -p "$OUT" "$SHOTS"

# shellcheck source=../support/journey-steps.sh
. "$HERE/../support/journey-steps.sh"
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
trap cleanup EXIT

# wait_window NAME SECONDS: the id of the first visible window whose name
# matches NAME, or fails.
wait_window() {
    local name=$1 limit=$2 id start
    start=$(date +%s)
    while :; do
        id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        [ $(( $(date +%s) - start )) -ge "$limit" ] && return 1
        sleep 0.2
    done
}

shot() {
    "$GRAB" "$SHOTS/$1" || fail "screenshot $1"
    say "screenshot $SHOTS/$1"
}

tries_left() {
    sed -n 's/^user_tries_left *= *//p' "$OUT/token/tokens/$SLOT/pins.conf"
}

# The service's verbose log: one line per command on a slot's socket ("slot
# N: CLA INS -> status") and per request on the service's own socket
# ("service: ..."). On a slot's socket, 11 11 xx are requests the service
# answers itself (PIN record, flags, status time); FD00 is the button poll
# our dialog repeats while it waits. Token commands are the others.
token_commands() {
    grep ' slot [0-9]*: [0-9A-F]\{4\} -> ' "$OUT/service.log" | grep -vc ': \(1111\|FD00\) -> ' || true
}
button_polls() { grep -c ' slot [0-9]*: FD00 -> ' "$OUT/service.log" || true; }
service_requests() {
    grep -c ' service: [0-9A-F]\{4\} -> \| slot [0-9]*: 1111 -> ' "$OUT/service.log" || true
}

# --- the desktop -------------------------------------------------------------
# start_xvfb: starts a private X server on the first free display number
# (chosen by the server itself); sets xvfb_display and xvfb_pid.
start_xvfb() {
    local fifo
    fifo=$(mktemp -u /tmp/xvfb-display.XXXXXX)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    xvfb_display=$(head -n 1 "$fifo")
    rm -f "$fifo"
    [ -n "$xvfb_display" ] || fail "Xvfb did not start"
}

# Ends the PIN pad daemon (the next request starts it again, on the
# requester's display).
# The daemon's processes that still run (an ended one stays a zombie until
# its reaper, run-isolated, collects it).
running_pinpad_daemons() {
    local p
    # Only ours: the machine's other processes are visible from here, the
    # daemons of other sessions and tests among them; ours share our mounts.
    local ns
    ns=$(readlink /proc/self/ns/mnt)
    for p in $(pgrep -x pinpad-daemon); do
        [ "$(readlink "/proc/$p/ns/mnt" 2>/dev/null)" = "$ns" ] || continue
        [ "$(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null)" = Z ] || echo "$p"
    done
}
stop_pinpad_daemon() {
    local p
    for p in $(running_pinpad_daemons); do kill -TERM "$p" 2>/dev/null || true; done
    for _ in $(seq 50); do [ -z "$(running_pinpad_daemons)" ] && return 0; sleep 0.1; done
    fail "the PIN pad daemon did not stop"
}

say "start a private X server (Xvfb) with the openbox window manager"
start_xvfb
export DISPLAY=":$xvfb_display"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# --- the token ----------------------------------------------------------------
say "provision a virtual token whose PIN verification waits for its button"
rm -rf "$OUT/token"
mkdir -m 700 "$OUT/token"
SLOT=$("$APP/device-service" provision --state "$OUT/token" label="Bank token" button_on_verify=yes)
"$APP/device-service" serve --state "$OUT/token" --verbose >"$OUT/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S /tmp/.VYR_MPHVX.sock ] && break; sleep 0.05; done
[ -S /tmp/.VYR_MPHVX.sock ] || fail "the device service did not start"
"$APP/device-service" list --state "$OUT/token"

say "a throwaway CA, and the site's certificate for localhost"
pki="$OUT/pki"
rm -rf "$pki"
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 30 \
    -subj "/C=CN/O=Test Bank/CN=Test Bank Customer CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$pki/server.key" -out "$pki/server.csr" \
    -subj "/C=CN/O=Test Bank/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 30 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null

if [ "$BROWSER" = chromium ]; then
    say "the user's NSS database trusts the bank's CA (Chromium takes the site's trust from it)"
    certutil -A -d "sql:$HOME/.pki/nssdb" -n "Test Bank Customer CA" -t "C,," -i "$pki/ca.pem"
fi

say "an RSA-2048 key pair on the token through our provider (the button is confirmed at once while setting up)"
P11=(pkcs11-tool --module "$PROVIDER")
"${P11[@]}" --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 4242 --label "Bank key" >"$OUT/setup.log" 2>&1 ||
    { cat "$OUT/setup.log"; fail "key generation"; }
"${P11[@]}" --read-object --type pubkey --id 4242 -o "$pki/token-key.der" >>"$OUT/setup.log" 2>&1
openssl pkey -pubin -inform DER -in "$pki/token-key.der" -out "$pki/token-key.pem"
say "the CA issues the customer's certificate for that key; it goes onto the token"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' >"$pki/client.ext"
openssl x509 -new -force_pubkey "$pki/token-key.pem" -subj "/C=CN/O=Test Bank/CN=$HOLDER" \
    -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -days 30 -extfile "$pki/client.ext" -outform DER -out "$pki/client.der"
"${P11[@]}" --login --pin "$PIN" --write-object "$pki/client.der" --type cert --id 4242 --label "Bank key" \
    >>"$OUT/setup.log" 2>&1 || { cat "$OUT/setup.log"; fail "certificate import"; }
"${P11[@]}" --list-objects | sed 's/^/    /'
"$APP/device-service" button "$SLOT" manual --state "$OUT/token" >/dev/null
MAX_TRIES=$(sed -n 's/^user_max_tries *= *//p' "$OUT/token/tokens/$SLOT/pins.conf")
say "from now on the token's button waits for a press (policy manual); user PIN tries left: $(tries_left) of $MAX_TRIES"

# --- one journey ----------------------------------------------------------------
new_profile() {
    local profile=$1
    if [ "$BROWSER" = chromium ]; then
        # Chromium keeps certificates and modules in the user's NSS database;
        # each journey gets a fresh browser profile all the same.
        rm -rf "$profile"
        mkdir -p "$profile"
        return 0
    fi
    rm -rf "$profile"
    mkdir -p "$profile"
    certutil -N -d "sql:$profile" --empty-password
    certutil -A -d "sql:$profile" -n "Test Bank Customer CA" -t "C,," -i "$pki/ca.pem"
    cat >"$profile/user.js" <<'EOF'
user_pref("security.default_personal_cert", "Select Automatically");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("trailhead.firstrun.didSeeAboutWelcome", true);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.warnOnQuit", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.newtabpage.activity-stream.feeds.topsites", false);
user_pref("browser.translations.automaticallyPopup", false);
user_pref("security.OCSP.enabled", 0);
user_pref("gfx.webrender.software", true);
EOF
}

# start_site TLS
start_site() {
    rm -f "$OUT/site.ready"
    python3 "$HERE/bank-site.py" --port "$PORT" --cert "$pki/server.pem" --key "$pki/server.key" \
        --ca "$pki/ca.pem" --tls "$1" --log "$OUT/site.log" --ready "$OUT/site.ready" &
    site=$!
    for _ in $(seq 100); do [ -f "$OUT/site.ready" ] && break; sleep 0.05; done
    [ -f "$OUT/site.ready" ] || fail "the bank site did not start"
}

start_browser() {
    local profile=$1
    if [ "$BROWSER" = chromium ]; then
        # As root Chromium runs only without its sandbox; the test's own
        # namespaces stand in for it (--test-type keeps the warning bar about
        # that off the page). Nothing is fetched from the network.
        HOME="$OUT/home" NO_AT_BRIDGE=1 chromium --no-sandbox --test-type --user-data-dir="$profile" --no-first-run \
            --no-default-browser-check --disable-sync --disable-background-networking --disable-component-update \
            --disable-features=Translate,MediaRouter,OptimizationHints --password-store=basic --disable-gpu \
            --window-size=1200,760 --window-position=20,20 "https://localhost:$PORT/" \
            >"$profile.browser.log" 2>&1 &
    else
        HOME="$OUT/home" MOZ_CRASHREPORTER_DISABLE=1 MOZ_DISABLE_AUTO_SAFE_MODE=1 NO_AT_BRIDGE=1 \
            "$FIREFOX" --no-remote --new-instance --profile "$profile" "https://localhost:$PORT/" \
            >"$profile.browser.log" 2>&1 &
    fi
    browser=$!
}

# Quits the browser the way the window manager's close would, and checks
# that it and everything it started are gone.
stop_browser() {
    kill -TERM "$browser" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$browser" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$browser" 2>/dev/null; then
        kill -KILL "$browser" 2>/dev/null || true
        fail "$BROWSER_NAME did not quit within 10 s"
    fi
    wait "$browser" 2>/dev/null || true
    for _ in $(seq 50); do pgrep -f "$OUT/profile" >/dev/null || break; sleep 0.1; done
    pgrep -f "$OUT/profile" >/dev/null && fail "$BROWSER_NAME processes left: $(pgrep -af "$OUT/profile")"
    kill "$site" 2>/dev/null || true
    wait "$site" 2>/dev/null || true
    return 0
}

# The process that showed our confirmation, its parent, and whether the
# parent is the browser (only then does the dialog shade the browser window).
who_showed() {
    local window=$1 pid ppid
    pid=$(xdotool getwindowpid "$window" 2>/dev/null || true)
    [ -n "$pid" ] || { echo "unknown process"; return; }
    ppid=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null || echo "?")
    echo "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)), parent $ppid ($(cat "/proc/$ppid/comm" 2>/dev/null || echo gone))"
}

type_pin() {
    local prompt=$1 pin=$2
    xdotool windowactivate --sync "$prompt" 2>/dev/null || xdotool windowfocus --sync "$prompt"
    xdotool type --delay 30 "$pin"
    xdotool key Return
}

# The title of the browser window that shows the page.
browser_title() {
    local id
    if [ "$BROWSER" = chromium ]; then
        for id in $(xdotool search --onlyvisible --class chromium 2>/dev/null); do
            xdotool getwindowname "$id" 2>/dev/null | grep -- ' - Chromium$' && return 0
        done
        return 0
    fi
    for id in $(xdotool search --onlyvisible --class firefox 2>/dev/null); do
        xdotool getwindowname "$id" 2>/dev/null | grep -- 'Mozilla Firefox' | grep -v '^Password Required' && return 0
    done
    return 0
}

# Every visible window's name, for a failure's report.
visible_windows() {
    local id
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        printf '%s "%s"; ' "$id" "$(xdotool getwindowname "$id" 2>/dev/null)"
    done
}

# The site's line for a handshake it refused (the browser also opens and
# drops connections of its own, which the site logs as an early end of file).
refused_handshake() { grep 'handshake-failed' "$OUT/site.log" 2>/dev/null | grep -v 'UNEXPECTED_EOF' | head -n 1 | grep .; }

# count_lines FILE PATTERN: how many lines of one of our trace logs match.
count_lines() { grep -c -- "$2" "/tmp/$1" 2>/dev/null || true; }

gone() { ! xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }

# run_journey NAME PIN_ANSWERS BUTTON_ANSWERS EXPECT
# Answers what comes up until the page is shown: each time Firefox asks for
# the token's PIN the next PIN answer is typed ("-" cancels the prompt), each
# time our confirmation dialog asks for the token's button the next button
# answer is pressed on the token. EXPECT is "page" (the site's welcome page)
# or "error" (Firefox's error page). Sets prompts, confirmations, t_end.
run_journey() {
    local name=$1 expect=$4 limit=90 start prompt dialog title answer
    local -a pins buttons
    read -r -a pins <<<"$2"
    read -r -a buttons <<<"$3"
    prompts=0
    confirmations=0
    start=$(date +%s)
    while :; do
        if [ $(( $(date +%s) - start )) -ge "$limit" ]; then
            "$GRAB" "$SHOTS/$BROWSER-$name-stuck.png" || true
            fail "nothing more happened after $limit s (title '$(browser_title)'; windows: $(visible_windows))"
        fi
        title=$(browser_title)
        if [ "$expect" = page ] && printf '%s' "$title" | grep -q '^Signed in'; then
            t_end=$(now); return 0
        fi
        if [ "$expect" = error ] && refused_handshake >/dev/null &&
            printf '%s' "$title" | grep -qi 'secure connection failed\|problem loading\|security risk\|error\|^localhost - Chromium$'; then
            t_end=$(now); return 0
        fi
        prompt=$(xdotool search --onlyvisible --name "$PROMPT_NAME" 2>/dev/null | head -n 1 || true)
        if [ -n "$prompt" ]; then
            prompts=$((prompts + 1))
            answer=${pins[prompts - 1]:-}
            [ -n "$answer" ] || fail "$BROWSER_NAME asked for the PIN a time too many ($prompts)"
            say "$BROWSER_NAME asks for the token's PIN (prompt $prompts, $(elapsed "$t0" "$(now)") s after the page load began)"
            shot "$BROWSER-$name-pin-$prompts.png"
            if [ "$answer" = - ]; then
                say "the customer gives up: cancel the prompt"
                xdotool windowactivate --sync "$prompt" 2>/dev/null || true
                xdotool key Escape
            else
                say "type the $([ "$answer" = "$PIN" ] && echo right || echo wrong) PIN"
                type_pin "$prompt" "$answer"
            fi
            for _ in $(seq 50); do gone "$PROMPT_NAME" && break; sleep 0.1; done
            continue
        fi
        dialog=$(xdotool search --onlyvisible --name "$CONFIRM_TITLE" 2>/dev/null | head -n 1 || true)
        if [ -n "$dialog" ]; then
            confirmations=$((confirmations + 1))
            answer=${buttons[confirmations - 1]:-}
            [ -n "$answer" ] || fail "the token asked for its button a time too many ($confirmations)"
            say "our confirmation '$(xdotool getwindowname "$dialog")' asks for the token's button; shown by $(who_showed "$dialog")"
            sleep 0.6
            shot "$BROWSER-$name-confirmation-$confirmations.png"
            if [ "$answer" = unplug ]; then
                say "pull the token out while it waits for its button, in the middle of the handshake"
                "$APP/device-service" unplug "$SLOT" --state "$OUT/token" >/dev/null
            else
                say "press the token's button: $answer"
                "$APP/device-service" press "$SLOT" "$answer" --state "$OUT/token" >/dev/null
            fi
            for _ in $(seq 50); do gone "$CONFIRM_TITLE" && break; sleep 0.1; done
            gone "$CONFIRM_TITLE" || fail "our confirmation did not close after the button"
            continue
        fi
        sleep 0.2
    done
}

journey() {
    local name=$1 tls=1.2
    [ "$name" = tls13 ] && tls=1.3
    say "=== journey '$name' (TLS $tls)"
    local profile="$OUT/profile-$name"
    new_profile "$profile"
    local bank=""
    local other=""
    if [ "$name" = busy ]; then
        # The daemon's dialogs take the keyboard focus back every 300 ms while
        # they are open; on the same screen the PIN typed for Firefox would go
        # to the bank's dialog. So the bank's software runs on a second screen
        # of the user, and the daemon, started by it, shows its dialogs there.
        say "the bank's own software asks for the PIN through the PIN pad daemon (bank adapter VerifyPIN), on a second screen"
        stop_pinpad_daemon
        start_xvfb
        other=":$xvfb_display"
        DISPLAY=$other python3 -c "import ctypes, sys; sys.exit(ctypes.CDLL('$APP/libMPHVX.so').VerifyPIN())" \
            >"$OUT/bank-software.log" 2>&1 &
        bank=$!
        DISPLAY=$other wait_window "$BANK_VERIFY_TITLE" 30 >/dev/null || fail "the daemon's PIN dialog did not appear"
    fi
    : >"$OUT/site.log"
    start_site "$tls"
    local tries_before commands_before requests_before polls_before signs_before cancels_before wrong_before
    tries_before=$(tries_left)
    commands_before=$(token_commands)
    requests_before=$(service_requests)
    polls_before=$(button_polls)
    signs_before=$(count_lines KavixP11_MPHVX.log 'C_Sign rv=')
    cancels_before=$(count_lines KavixP11_MPHVX.log 'C_Login rv=00000050')
    wrong_before=$(count_lines KavixP11_MPHVX.log 'C_Login rv=000000a0')
    say "open https://localhost:$PORT/ in $BROWSER_NAME (fresh profile)"
    t0=$(now)
    start_browser "$profile"

    case "$name" in
    signin) run_journey "$name" "$PIN $PIN $PIN" "ok ok ok" page ;;
    cancel) run_journey "$name" "$PIN -" "cancel" error ;;
    # Chromium asks once more when the customer cancels its prompt after a
    # refused PIN (it tries the handshake again).
    wrong-pin) run_journey "$name" "$WRONG_PIN - $([ "$BROWSER" = chromium ] && echo -)" "ok" error ;;
    tls13) run_journey "$name" "$PIN $PIN" "ok ok" error ;;
    pulled) run_journey "$name" "$PIN - -" "unplug" error ;;
    busy) run_journey "$name" "$PIN - -" "" error ;;
    esac
    kill -0 "$browser" 2>/dev/null || fail "$BROWSER_NAME is gone"
    sleep 0.5
    title=$(browser_title)
    say "$BROWSER_NAME shows '$title' $(elapsed "$t0" "$t_end") s after the page load began ($prompts PIN prompts, $confirmations button confirmations)"
    local signs=$(( $(count_lines KavixP11_MPHVX.log 'C_Sign rv=') - signs_before ))
    if [ "$name" = signin ]; then
        shot "$BROWSER-$name-page.png"
        local seen
        seen=$(grep -m1 'client-cert' "$OUT/site.log") || fail "the site saw no client certificate"
        say "the site saw: ${seen#client-cert }"
        printf '%s' "$seen" | grep -q "CN=$HOLDER" || fail "the site saw another certificate"
        say "from the page load to the page: $(( $(token_commands) - commands_before )) token commands, $(( $(button_polls) - polls_before )) button polls while our dialog waited, and $(( $(service_requests) - requests_before )) requests the service answered itself; signatures made by the token: $signs"
        [ "$signs" -ge 1 ] || fail "no signature was made"
    else
        shot "$BROWSER-$name-error.png"
        if [ "$name" = busy ]; then
            # One picture of the moment: the browser's screen with its
            # refusal beside the bank's screen, where the daemon's dialog
            # is still open.
            DISPLAY=$other "$GRAB" "$OUT/bank-screen.png" || fail "screenshot of the bank's screen"
            "$GRAB" --beside "$SHOTS/$BROWSER-$name-error.png" "$OUT/bank-screen.png" \
                "$SHOTS/$BROWSER-$name-daemon-busy.png" || fail "screenshot $BROWSER-$name-daemon-busy.png"
            say "screenshot $SHOTS/$BROWSER-$name-daemon-busy.png (both screens)"
        fi
        say "the site logged: $(refused_handshake)"
        grep -q 'client-cert' "$OUT/site.log" && fail "the site let the customer in"
    fi
    case "$name" in
    cancel)
        [ $(( $(count_lines KavixP11_MPHVX.log 'C_Login rv=00000050') - cancels_before )) -ge 1 ] ||
            fail "our trace shows no cancelled login"
        say "our trace: $(grep 'result E011F001' /tmp/KavixToken_MPHVX.log | tail -n 1 | sed 's/.*\]//'); C_Login answered CKR_FUNCTION_CANCELED"
        ;;
    wrong-pin)
        [ $(( $(count_lines KavixP11_MPHVX.log 'C_Login rv=000000a0') - wrong_before )) -ge 1 ] ||
            fail "our trace shows no refused PIN"
        say "our trace: $(grep 'P11_TOKEN_Login Error=E01100' /tmp/KavixToken_MPHVX.log | tail -n 1 | sed 's/.*\]//'); C_Login answered CKR_PIN_INCORRECT"
        ;;
    pulled)
        grep 'C_Login rv=' /tmp/KavixP11_MPHVX.log | tail -n 1 | grep -q 'rv=00000032' ||
            fail "the login did not end with CKR_DEVICE_REMOVED"
        say "our trace: $(grep 'P11_TOKEN_Login Error=' /tmp/KavixToken_MPHVX.log | tail -n 1 | sed 's/.*\]//'); C_Login answered CKR_DEVICE_REMOVED"
        say "plug the token back in"
        "$APP/device-service" plug "$SLOT" --state "$OUT/token" >/dev/null
        ;;
    busy)
        # The busy daemon sends the confirmation back to the calling process,
        # where the PIN pad library refuses to show it: Firefox has no
        # QApplication. C_Login answers CKR_FUNCTION_FAILED.
        grep 'Pinpad_CreateKeyEx: not on the GUI thread of a QApplication' /tmp/KavixPinpad_MPHVX.log >/dev/null ||
            fail "the PIN pad library did not refuse in Firefox's process"
        grep '_PressKeyConfirm kind 4 result' /tmp/KavixToken_MPHVX.log | tail -n 1 | grep -q 'E011FFFF' ||
            fail "the confirmation did not fail with 0xE011FFFF"
        grep 'C_Login rv=' /tmp/KavixP11_MPHVX.log | tail -n 1 | grep -q 'rv=00000006' ||
            fail "the login did not end with CKR_FUNCTION_FAILED"
        say "our trace: the PIN pad library in Firefox's process: 'not on the GUI thread of a QApplication'; _PressKeyConfirm kind 4 result E011FFFF; C_Login answered CKR_FUNCTION_FAILED"
        say "the bank's software gives up its PIN dialog"
        local w
        w=$(DISPLAY=$other wait_window "$BANK_VERIFY_TITLE" 5) || fail "the daemon's PIN dialog went away"
        DISPLAY=$other xdotool windowactivate --sync "$w" 2>/dev/null || true
        DISPLAY=$other xdotool key Escape
        for _ in $(seq 100); do kill -0 "$bank" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$bank" 2>/dev/null && fail "the bank's VerifyPIN did not return"
        wait "$bank" || true
        # The next request starts the daemon again on Firefox's screen.
        stop_pinpad_daemon
        kill "$xvfb_pid" 2>/dev/null || true
        ;;
    tls13)
        [ "$signs" -eq 0 ] || fail "the provider was asked for $signs signatures in TLS 1.3"
        say "Firefox found no signature scheme the token can make in TLS 1.3 and sent no certificate; no signature was asked of the token"
        ;;
    esac
    local tries_after
    tries_after=$(tries_left)
    say "user PIN tries left: $tries_before before, $tries_after after"
    case "$name" in
    wrong-pin) [ "$tries_after" = $((tries_before - 1)) ] || fail "the wrong PIN did not count down the tries" ;;
    cancel | pulled | busy) [ "$tries_after" = "$tries_before" ] || fail "the tries changed without a PIN judged" ;;
    *) [ "$tries_after" = "$MAX_TRIES" ] || fail "a right PIN did not give back all tries" ;;
    esac
    gone "$CONFIRM_TITLE" || fail "our dialog is still open"
    stop_browser
    say "$BROWSER_NAME has quit; nothing of the journey is left running but the desktop's PIN pad daemon"
}

for j in "$@"; do
    journey "$j"
done

# No PIN, right or wrong, in any log: ours, the service's, the site's,
# Firefox's. The trace's hex dumps would show a PIN as its ASCII codes.
say "=== no PIN in any log"
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n' | tr a-f A-F | sed 's/../& /g; s/ $//'; }
for secret in "$PIN" "$WRONG_PIN"; do
    for form in "$secret" "$(hex "$secret")"; do
        found=$(grep -l -F -- "$form" /tmp/Kavix*_MPHVX.log "$OUT"/*.log "$OUT"/profile-*.browser.log 2>/dev/null || true)
        [ -z "$found" ] || fail "a PIN in $found"
    done
done
say "checked $(ls /tmp/Kavix*_MPHVX.log | wc -l) trace logs of ours, the service's, the site's and $BROWSER_NAME's logs"
say "all journeys done"
