#!/usr/bin/env bash
# NSS, GnuTLS and the OpenSSL pkcs11 engine against the provider. The engine
# makes a self-signed certificate with the token's key (found by a PKCS#11
# URI) and openssl verifies a signature made the same way; the certificate
# goes onto the token; p11tool lists the token's objects; NSS (modutil,
# certutil) lists token, certificate and key, and tstclnt authenticates with
# them to "openssl s_server -Verify" over TLS 1.2.
BIN="$1"
source "$(dirname "$0")/common.sh"
require pkcs11-tool openssl modutil certutil tstclnt p11tool
ENGINE="$(find /usr/lib -name pkcs11.so -path '*engines-3*' 2>/dev/null | head -1)"
[ -n "$ENGINE" ] || { echo "SKIP: the OpenSSL pkcs11 engine is not installed"; exit 77; }
start_token
T=(pkcs11-tool --module "$MODULE")

step "key pair on the token"
"${T[@]}" --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 4242 --label "tls key" >/dev/null

step "OpenSSL pkcs11 engine: sign by PKCS#11 URI, verify with openssl"
cat > "$WORK/openssl.cnf" <<CONF
openssl_conf = init
[init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
dynamic_path = $ENGINE
MODULE_PATH = $MODULE
init = 0
CONF
export OPENSSL_CONF="$WORK/openssl.cnf"
KEY="pkcs11:object=tls%20key;type=private;pin-value=$PIN"
echo "document to sign" > "$WORK/doc"
# The engine compares identifiers itself: the key is found by the id the
# client gave it, and both signatures are the same (RSA PKCS#1 v1.5).
KEYBYID="pkcs11:id=%42%42;type=private;pin-value=$PIN"
echo "$PIN" | openssl dgst -engine pkcs11 -keyform engine -sign "$KEYBYID" -sha256 -out "$WORK/doc.sig.id" "$WORK/doc" \
  2>"$WORK/engine.err" || { cat "$WORK/engine.err"; fail "engine signature with a key named by its id"; }
# The key asks for its PIN again before each use (context-specific login):
# the engine reads it from standard input.
echo "$PIN" | openssl dgst -engine pkcs11 -keyform engine -sign "$KEY" -sha256 -out "$WORK/doc.sig" "$WORK/doc" 2>"$WORK/engine.err" \
  || { cat "$WORK/engine.err"; fail "engine signature"; }
echo "$PIN" | openssl req -new -x509 -engine pkcs11 -keyform engine -key "$KEY" -subj "/CN=token client" -days 30 \
  -sha256 -out "$WORK/client.pem" 2>"$WORK/engine.err" || { cat "$WORK/engine.err"; fail "engine certificate"; }
unset OPENSSL_CONF
openssl x509 -in "$WORK/client.pem" -pubkey -noout > "$WORK/client.pub"
openssl dgst -sha256 -verify "$WORK/client.pub" -signature "$WORK/doc.sig" "$WORK/doc" || fail "engine signature check"
cmp "$WORK/doc.sig" "$WORK/doc.sig.id" || fail "the key found by its id signed differently"
openssl verify -CAfile "$WORK/client.pem" "$WORK/client.pem" || fail "self-signed certificate check"

step "certificate onto the token"
openssl x509 -in "$WORK/client.pem" -outform DER -out "$WORK/client.der"
"${T[@]}" --login --pin "$PIN" --write-object "$WORK/client.der" --type cert --id 4242 --label "tls cert" >/dev/null

step "GnuTLS p11tool"
p11tool --provider "$MODULE" --list-all "pkcs11:token=Client%20test" > "$WORK/p11tool.all"; cat "$WORK/p11tool.all"
grep -q "tls key" "$WORK/p11tool.all" || fail "p11tool --list-all"
p11tool --provider "$MODULE" --list-all-certs "pkcs11:token=Client%20test" > "$WORK/p11tool.certs"; cat "$WORK/p11tool.certs"
grep -q "tls cert" "$WORK/p11tool.certs" || fail "p11tool --list-all-certs"

step "NSS: modutil, certutil"
DB="sql:$WORK/nssdb"
mkdir -p "$WORK/nssdb"
echo "$PIN" > "$WORK/pin.txt"
certutil -N -d "$DB" --empty-password
modutil -dbdir "$DB" -add mphvx -libfile "$MODULE" -force
modutil -dbdir "$DB" -list mphvx > "$WORK/modutil"; cat "$WORK/modutil"; grep -q "Client test" "$WORK/modutil" || fail "modutil -list"
certutil -U -d "$DB" > "$WORK/certutil.U"; cat "$WORK/certutil.U"; grep -q "Client test" "$WORK/certutil.U" || fail "certutil -U"
certutil -L -h all -d "$DB" -f "$WORK/pin.txt" > "$WORK/certutil.L"; cat "$WORK/certutil.L"; grep -q "Client test:tls cert" "$WORK/certutil.L" \
  || fail "certutil -L"
certutil -K -h all -d "$DB" -f "$WORK/pin.txt" > "$WORK/certutil.K"; cat "$WORK/certutil.K"; grep -qi "rsa" "$WORK/certutil.K" || fail "certutil -K"

step "tstclnt: TLS 1.2 client authentication against openssl s_server -Verify"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/server.key" -subj "/CN=localhost" -days 30 \
  -out "$WORK/server.pem" 2>/dev/null
PORT=$((20000 + RANDOM % 20000))
# s_server quits at the end of its input: a FIFO this shell holds open keeps it going.
mkfifo "$WORK/server.in"
exec 3<>"$WORK/server.in"
openssl s_server -accept "$PORT" -cert "$WORK/server.pem" -key "$WORK/server.key" -Verify 1 \
  -CAfile "$WORK/client.pem" -tls1_2 -naccept 1 -www > "$WORK/server.out" 2>&1 < "$WORK/server.in" &
SERVER=$!
trap 'kill $SERVER $SERVICE 2>/dev/null; wait $SERVICE 2>/dev/null; true' EXIT
for _ in $(seq 100); do grep -q ACCEPT "$WORK/server.out" && break; sleep 0.05; done
# The client certificate and its signature are part of the TLS 1.2
# handshake; -Q ends the client after it.
timeout 60 tstclnt -h localhost -p "$PORT" -d "$DB" -n "Client test:tls cert" \
  -w "$PIN" -V tls1.2:tls1.2 -o -Q < /dev/null > "$WORK/client.out" 2>&1 && client=0 || client=$?
sleep 0.5
cat "$WORK/client.out"
cat "$WORK/server.out"
[ "$client" -eq 0 ] || fail "tstclnt ended with $client"
grep -q "verify return:1" "$WORK/server.out" || fail "server saw no verified client certificate"
grep -q "CN *= *token client" "$WORK/server.out" || fail "client certificate not the token's"
echo "PASS"
exit 0
