#!/usr/bin/env bash
# remote-bench.sh BIN_DIR OUT_DIR [SECONDS]: signatures per second with the
# key on the local token, in one run: directly through our provider, through
# p11-kit-client.so on the local p11-kit server's socket, and from the
# remote machine through that socket forwarded over ssh -R. Prints figures;
# not a test. BIN_DIR is the build's bin/ (pkcs11_sign_rate, which the
# remote machine runs from there). Runs isolated, as it starts the device
# service and an sshd:
#   cmake --build build/release --target remote_bench
# The token here never waits for its button: the figures are the cost of
# the path, not of a person.
set -euo pipefail
BIN=$(cd "$1" && pwd)
OUT=$(mkdir -p "$2" && cd "$2" && pwd)
EACH=${3:-3}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=remote-common.sh
. "$HERE/remote-common.sh"
begin_run
[ -x "$BIN/pkcs11_sign_rate" ] || fail "no $BIN/pkcs11_sign_rate: build the target pkcs11_sign_rate"
CLIENT=$(ls /usr/lib/*/pkcs11/p11-kit-client.so | head -n 1)

start_token quiet
start_p11kit_server
start_remote_machine "$OUT/remote" "$BIN"

# measure COMMAND...: runs pkcs11_sign_rate (the PIN on its standard input)
# and prints its two figures.
measure() { printf '%s\n' "$PIN" | "$@" 2>>"$OUT/rate.err" || fail "$*: $(tail -n 1 "$OUT/rate.err")"; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

names=("direct: our provider" "p11-kit-client.so, local server socket" "p11-kit-client.so on the remote, ssh -R")
run_path() {
    case $1 in
    0) measure "$BIN/pkcs11_sign_rate" "$PROVIDER" "$EACH" ;;
    1) measure env P11_KIT_SERVER_ADDRESS="unix:path=$LOCAL_SOCKET" "$BIN/pkcs11_sign_rate" "$CLIENT" "$EACH" ;;
    2) measure on_remote env P11_KIT_SERVER_ADDRESS="unix:path=$REMOTE_SOCKET" "$BIN/pkcs11_sign_rate" "$CLIENT" "$EACH" ;;
    esac
}
# The paths take turns, three rounds, and each keeps its best round: the
# machine's other load then weighs on all of them alike.
ROUNDS=3
declare -a best1=(0 0 0) best2=(0 0 0)
for round in $(seq $ROUNDS); do
    for i in 0 1 2; do
        read -r a b <<<"$(run_path $i)"
        best1[i]=$(best "${best1[i]}" "$a")
        best2[i]=$(best "${best2[i]}" "$b")
    done
done
echo "C_Sign per second, RSA-2048 on the virtual token, one session; best of $ROUNDS rounds of ${EACH} s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-44s %14s %18s\n' "path" "RSA-PKCS" "SHA256-RSA-PKCS"
for i in 0 1 2; do
    printf '%-44s %14.1f %18.1f\n' "${names[i]}" "${best1[i]}" "${best2[i]}"
done
awk -v d1="${best1[0]}" -v d2="${best2[0]}" -v r1="${best1[2]}" -v r2="${best2[2]}" \
    'BEGIN { printf "remote over ssh -R / direct: RSA-PKCS %.2f, SHA256-RSA-PKCS %.2f\n", r1 / d1, r2 / d2 }'
