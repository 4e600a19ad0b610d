#!/usr/bin/env bash
# The SKF provider through a C client against the real device service with
# two virtual tokens: PIN tries, SM2 and RSA-2048 key pairs and signatures
# checked by openssl, certificates in and out (and refused for another key),
# the container reopened in new processes, the enveloped SM2 import, the
# containers seen through pkcs11-tool and a certificate written there found
# through SKF, signatures going to the token that was connected (also after
# another token took the slot of an open container handle), a refused
# signature not signed again after a login, and the handle table under
# misuse (stale and reused handles among it).
BIN="$1"
CLIENT="$2"
source "$(dirname "$0")/../pkcs11/clients/common.sh"
require openssl
MODULE="$BIN/libQ7P11_MPHVX.so"
A=SKFA000000000001   # eighth character not "5": the enveloped key is decrypted, then imported
B=SKFB000500000002   # eighth character "5": the token unwraps the enveloped key itself
"$BIN/device-service" provision --state "$WORK/state" label="SKF A" serial=$A >/dev/null
"$BIN/device-service" provision --state "$WORK/state" label="SKF B" serial=$B >/dev/null
"$BIN/device-service" serve --state "$WORK/state" 2>"$WORK/service.log" &
SERVICE=$!
trap 'kill $SERVICE 2>/dev/null; wait $SERVICE 2>/dev/null || true' EXIT
for _ in $(seq 200); do [ -S /tmp/.VYR_MPHVX.sock ] && break; sleep 0.05; done
# On a failure, the result lines of the logs (never PINs: the logs hold none).
C() {
  "$CLIENT" "$@" && return 0
  grep -a -E "rv|Error" /tmp/KavixSKF_MPHVX.log /tmp/KavixP11_MPHVX.log 2>/dev/null | tail -n "${SKF_LOG_LINES:-30}"
  fail "skf_client $*"
}

step "PIN: a wrong PIN counts down, the right one resets; refusals before the token"
C pin $A

step "SM2 on both tokens: key pair, SM3(Z||M), sign, verify; openssl agrees"
C sm2 $A "$WORK" sm2box
mkdir -p "$WORK/b"
C sm2 $B "$WORK/b" sm2box
for d in "$WORK" "$WORK/b"; do
  openssl pkeyutl -verify -pubin -inkey "$d/sm2box.pub.pem" -rawin -in "$d/sm2box.msg" -sigfile "$d/sm2box.sig.der" \
    -digest sm3 -pkeyopt distid:1234567812345678 || fail "openssl refuses the SM2 signature in $d"
done
step "two tokens: the handle connected to B signed with B's key, not A's"
if openssl pkeyutl -verify -pubin -inkey "$WORK/sm2box.pub.pem" -rawin -in "$WORK/b/sm2box.msg" \
     -sigfile "$WORK/b/sm2box.sig.der" -digest sm3 -pkeyopt distid:1234567812345678 >/dev/null 2>&1; then
  fail "B's signature verifies with A's key"
fi

step "SM2 certificate: one for another key refused, a bad one refused, the right one kept"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$WORK/ca.key" 2>/dev/null
openssl x509 -new -key "$WORK/ca.key" -force_pubkey "$WORK/sm2box.pub.pem" -subj "/CN=SKF SM2" -days 30 \
  -outform DER -out "$WORK/sm2.cer"
openssl x509 -new -key "$WORK/ca.key" -force_pubkey "$WORK/b/sm2box.pub.pem" -subj "/CN=other" -days 30 \
  -outform DER -out "$WORK/other.cer"
head -c 300 /dev/urandom > "$WORK/junk.cer"
C importcert $A sm2box "$WORK/other.cer" 0A000001
C importcert $A sm2box "$WORK/junk.cer" 0A000011
C importcert $A sm2box "$WORK/sm2.cer" 0
step "SM2 container reopened in a new process"
C show $A "$WORK" sm2box 1
cmp "$WORK/sm2box.pub" "$WORK/sm2box.shown.pub" || fail "public key after reopen"
cmp "$WORK/sm2.cer" "$WORK/sm2box.shown.cert" || fail "certificate after reopen"

step "four threads open, digest, sign, verify and close at once"
C threads $A sm2box

step "enveloped SM2 pair made with OpenSSL, unwrapped by the token"
C envelope $B sm2box

step "enveloped SM2 pair made with OpenSSL, decrypted by the token and imported as a plain key"
C envelope $A sm2box

step "RSA-2048: key pair, SHA-256 DigestInfo signed; openssl agrees"
C rsa $A "$WORK" rsabox
openssl dgst -sha256 -verify "$WORK/rsabox.pub.pem" -signature "$WORK/rsabox.sig" "$WORK/rsabox.msg" \
  || fail "openssl refuses the RSA signature"
C enum $A > "$WORK/containers"
cat "$WORK/containers"
grep -qx sm2box "$WORK/containers" && grep -qx rsabox "$WORK/containers" || fail "containers not listed"

if command -v pkcs11-tool >/dev/null; then
  step "pkcs11-tool sees the keys and the certificate made through SKF; RSA container reopened"
  P=(env ${SKF_TOOL_PRELOAD:+LD_PRELOAD=$SKF_TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} pkcs11-tool --module "$MODULE" --slot-index 0)
  "${P[@]}" --login --pin "$PIN" --list-objects > "$WORK/objects"
  cat "$WORK/objects"
  grep -q "label: *prikey" "$WORK/objects" && grep -q "label: *pubkey" "$WORK/objects" || fail "keys not listed"
  grep -q "CN=SKF SM2\|label: *sm2box" "$WORK/objects" || fail "certificate not listed"
  C show $A "$WORK" rsabox 1
  cmp "$WORK/rsabox.mod" "$WORK/rsabox.shown.pub" || fail "RSA key after reopen"

  step "a certificate written by pkcs11-tool (no container named) is listed and exported through SKF"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/p11.key" -subj "/CN=written by pkcs11-tool" -days 30 \
    -outform DER -out "$WORK/p11cert.der" 2>/dev/null
  "${P[@]}" --login --pin "$PIN" --write-object "$WORK/p11cert.der" --type cert --id 4545 --label "p11 cert" >/dev/null \
    || fail "pkcs11-tool could not write the certificate"
  C enum $A > "$WORK/containers.after"
  added=$(grep -vxF -f "$WORK/containers" "$WORK/containers.after" || true)
  echo "new container: $added"
  [ "$(echo "$added" | grep -cE '^[0-9A-F]{32}$')" = 1 ] || fail "the certificate's container is not listed"
  C show $A "$WORK" "$added" 0
  cmp "$WORK/p11cert.der" "$WORK/$added.shown.cert" || fail "the certificate is not exported through SKF"
else
  echo "pkcs11-tool is not installed: visibility through PKCS#11 not checked"
fi

step "a connected token pulled out and plugged back"
SLOT_B=$("$BIN/device-service" list --state "$WORK/state" | grep "serial=$B" | sed 's/^slot=\([0-9]*\).*/\1/')
C removed $B "$BIN/device-service unplug $SLOT_B --state $WORK/state" "$BIN/device-service plug $SLOT_B --state $WORK/state"

step "another token in a container handle's slot: the handle signs nothing"
C_=SKFC000000000003
D_=SKFD000000000004
"$BIN/device-service" provision --state "$WORK/state" label="SKF C" serial=$C_ >/dev/null || fail "provision C"
SLOT_C=$("$BIN/device-service" list --state "$WORK/state" | grep "serial=$C_" | sed 's/^slot=\([0-9]*\).*/\1/')
C swapped $C_ $D_ "$BIN/device-service remove $SLOT_C --state $WORK/state >/dev/null && $BIN/device-service provision --state $WORK/state slot=$SLOT_C label=D serial=$D_ >/dev/null"

step "another process deletes an open handle's container and makes a new key pair: the handle signs nothing"
C elsewhere $B

step "a signature refused for its data is not signed again after a login"
C relogin $A

step "the handle table under misuse"
C misuse $B
if grep -a -q "60913520" /tmp/KavixSKF_MPHVX.log; then fail "a PIN reached the SKF log"; fi
echo "PASS"
