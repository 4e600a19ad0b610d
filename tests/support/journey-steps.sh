# Shared by the end-to-end journeys (sourced, not run): timestamped progress
# lines, failing with a reason, and stopping what a journey started when it
# ends. The caller sets OUT (results and logs) before the journey ends, adds
# the process ids it starts to pids and sets `trap cleanup EXIT`.

say() { printf '%s  %s\n' "$(date +%H:%M:%S.%N | cut -c1-12)" "$*"; }
fail() { say "FAIL: $*"; exit 1; }

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    # Our trace logs live in the private /tmp: keep them with the results.
    cp /tmp/Kavix*_MPHVX.log "$OUT/" 2>/dev/null || true
}
