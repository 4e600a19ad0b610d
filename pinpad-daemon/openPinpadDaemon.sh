#!/bin/sh
# Starts the PIN pad daemon in the user's desktop session and returns. The
# daemon keeps a single instance itself, so a start while it runs is harmless.
# A caller without a display of its own (a service process of the bank) gets
# the desktop's first display. MPHVX_PINPAD_DAEMON names another program to
# start (used by the tests).
dir=$(dirname "$0")
daemon="${MPHVX_PINPAD_DAEMON:-$dir/pinpad-daemon}"
[ -x "$daemon" ] || exit 0
if [ -z "${DISPLAY:-}" ]; then
    DISPLAY=:0
    export DISPLAY
fi
# Its own session: the caller's terminal and process group do not reach it.
if command -v setsid >/dev/null 2>&1; then
    setsid "$daemon" >/dev/null 2>&1 </dev/null &
else
    nohup "$daemon" >/dev/null 2>&1 </dev/null &
fi
exit 0
