# Shared by the real-client tests: a freshly provisioned virtual token served
# by the real device service, inside the private /tmp of run-isolated.
# Sourced with BIN (the build's bin/) set. Exits 77 (skipped) when a client
# program is not installed.
set -euo pipefail

MODULE="$BIN/libQ7P11_MPHVX.so"
# In the sanitizer build the provider needs the sanitizer runtime loaded
# first; the clients' own leaks are not ours to report.
if [ -n "${MPHVX_CLIENT_PRELOAD:-}" ]; then
  export LD_PRELOAD="$MPHVX_CLIENT_PRELOAD"
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
fi
PIN=60913520
WORK="$(mktemp -d /tmp/p11client.XXXXXX)"

require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}

start_token() {
  SLOT=$("$BIN/device-service" provision --state "$WORK/state" label="Client test")
  "$BIN/device-service" serve --state "$WORK/state" 2>"$WORK/service.log" &
  SERVICE=$!
  trap 'kill $SERVICE 2>/dev/null; wait $SERVICE 2>/dev/null || true' EXIT
  for _ in $(seq 200); do [ -S /tmp/.VYR_MPHVX.sock ] && return 0; sleep 0.05; done
  echo "device service did not start"; cat "$WORK/service.log"; exit 1
}

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }

# The DigestInfo of SHA-256 over a file (what callers of CKM_RSA_PKCS sign).
sha256_digestinfo() {
  { printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
    openssl dgst -sha256 -binary "$1"; } > "$2"
}
