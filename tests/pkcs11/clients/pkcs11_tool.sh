#!/usr/bin/env bash
# OpenSC pkcs11-tool against the provider: slots, token and mechanisms, login,
# RSA key-pair generation, RSA-PKCS on a DigestInfo and SHA256-RSA-PKCS on a
# message and SM2 with SM3 (all checked by openssl), a certificate written and
# read back by its id in a new process, 20 objects listed one at a time, and
# --test compared with SoftHSM2.
BIN="$1"
source "$(dirname "$0")/common.sh"
require pkcs11-tool openssl
start_token
T=(pkcs11-tool --module "$MODULE")

step "slots, token, mechanisms"
"${T[@]}" --list-slots > "$WORK/slots"; cat "$WORK/slots"; grep -q "Client test" "$WORK/slots" || fail "token not listed"
"${T[@]}" --list-token-slots | grep -q "token initialized" || fail "token flags"
"${T[@]}" --list-mechanisms > "$WORK/mechs"; cat "$WORK/mechs"; grep -q "SHA256-RSA-PKCS" "$WORK/mechs" || fail "mechanisms"

step "log in with a wrong PIN, then the right one"
if "${T[@]}" --login --pin 11111111 --list-objects >/dev/null 2>&1; then fail "wrong PIN accepted"; fi
"${T[@]}" --login --pin "$PIN" --list-objects >/dev/null || fail "login"

step "generate an RSA-2048 key pair on the token"
"${T[@]}" --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 4242 --label "client key" > "$WORK/gen"; cat "$WORK/gen"
grep -q "RSA 2048 bits" "$WORK/gen" || fail "no RSA-2048 public key"
"${T[@]}" --read-object --type pubkey --id 4242 -o "$WORK/pub.der"
openssl pkey -pubin -inform DER -in "$WORK/pub.der" -out "$WORK/pub.pem"

step "sign with RSA-PKCS (DigestInfo input) and SHA256-RSA-PKCS (message input)"
echo "Pay 100.00 to account 6222 0000 1111 2222" > "$WORK/msg"
sha256_digestinfo "$WORK/msg" "$WORK/msg.di"
"${T[@]}" --login --pin "$PIN" --sign -m RSA-PKCS --id 4242 -i "$WORK/msg.di" -o "$WORK/sig1"
"${T[@]}" --login --pin "$PIN" --sign -m SHA256-RSA-PKCS --id 4242 -i "$WORK/msg" -o "$WORK/sig2"
openssl dgst -sha256 -verify "$WORK/pub.pem" -signature "$WORK/sig1" "$WORK/msg" || fail "RSA-PKCS signature"
openssl dgst -sha256 -verify "$WORK/pub.pem" -signature "$WORK/sig2" "$WORK/msg" || fail "SHA256-RSA-PKCS signature"
"${T[@]}" --login --pin "$PIN" --verify -m SHA256-RSA-PKCS --id 4242 -i "$WORK/msg" --signature-file "$WORK/sig2" \
  | grep -q "Signature is valid" || fail "verification through the provider"

step "SM2 with SM3 (0x80000002) through the provider, checked by openssl"
# pkcs11-tool cannot name the SM2 curve, so the token core's own tool makes
# the pair; pkcs11-tool finds the key by the id it lists and signs.
mkdir -p "$WORK/sm2"
"$BIN/token-sign" "$SLOT" "$PIN" "$WORK/msg" "$WORK/sm2" >/dev/null
sm2id=$("${T[@]}" --login --pin "$PIN" --list-objects --type privkey | grep -A1 "label: *demo SM2 key" \
  | sed -n 's/ *ID: *//p')
[ -n "$sm2id" ] || fail "SM2 key not listed"
"${T[@]}" --login --pin "$PIN" --sign -m 0x80000002 --id "$sm2id" -i "$WORK/msg" -o "$WORK/sm2.sig"
openssl dgst -sm3 -sigopt distid:1234567812345678 -verify "$WORK/sm2/sm2.pem" -signature "$WORK/sm2.sig" \
  "$WORK/msg" || fail "SM2 signature"

step "write a certificate, read it back by its id in a new process"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/c.key" -subj "/CN=client test" -days 30 \
  -outform DER -out "$WORK/cert.der" 2>/dev/null
"${T[@]}" --login --pin "$PIN" --write-object "$WORK/cert.der" --type cert --id 4343 --label "client cert"
"${T[@]}" --read-object --type cert --id 4343 -o "$WORK/back.der"
cmp "$WORK/cert.der" "$WORK/back.der" || fail "certificate differs"

step "20 objects, listed one at a time"
for i in $(seq 1 17); do
  echo "data $i" > "$WORK/d$i"
  "${T[@]}" --login --pin "$PIN" --write-object "$WORK/d$i" --type data --label "data $i" >/dev/null
done
"${T[@]}" --login --pin "$PIN" --list-objects > "$WORK/objects"
n=$(grep -c "label:" "$WORK/objects")
echo "objects listed: $n"
[ "$n" -ge 20 ] || fail "expected at least 20 objects, listed $n"
for i in $(seq 1 17); do grep -q "'data $i'" "$WORK/objects" || fail "data $i not listed"; done

step "pkcs11-tool --test, compared with SoftHSM2"
errors() { grep -Eo '^(No|[0-9]+) errors' "$1" | tail -1 | sed 's/^No/0/;s/ errors//'; }
"${T[@]}" --login --pin "$PIN" --test > "$WORK/test.ours" 2>&1 || true
cat "$WORK/test.ours"
ours=$(errors "$WORK/test.ours")
theirs=unknown
if [ -e /usr/lib/softhsm/libsofthsm2.so ] && command -v softhsm2-util >/dev/null; then
  export SOFTHSM2_CONF="$WORK/softhsm2.conf"
  mkdir -p "$WORK/softhsm"
  echo "directories.tokendir = $WORK/softhsm" > "$SOFTHSM2_CONF"
  softhsm2-util --init-token --free --label soft --pin "$PIN" --so-pin 12345678 >/dev/null
  S=(pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so)
  "${S[@]}" --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 4242 --label "client key" >/dev/null
  "${S[@]}" --login --pin "$PIN" --test > "$WORK/test.softhsm" 2>&1 || true
  theirs=$(errors "$WORK/test.softhsm" || echo unknown)
fi
echo "pkcs11-tool --test errors: ours ${ours:-none reported}, SoftHSM2 ${theirs:-none reported}"
[ -n "$ours" ] || fail "--test did not finish"
if [ "$ours" -ne 0 ]; then
  [ "$theirs" != unknown ] && [ -n "$theirs" ] && [ "$ours" -le "$theirs" ] || fail "--test shows $ours errors"
fi
echo "PASS"
exit 0
