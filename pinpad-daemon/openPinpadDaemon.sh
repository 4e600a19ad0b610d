#!/bin/sh
# Starts the PIN pad daemon in the user's desktop session and returns. The
# daemon keeps a single instance itself, so a start while it runs is harmless.
# MPHVX_PINPAD_DAEMON names another program to start (used by the tests).
dir=$(dirname "$0")
daemon="${MPHVX_PINPAD_DAEMON:-$dir/pinpad-daemon}"
[ -x "$daemon" ] || exit 0
nohup "$daemon" >/dev/null 2>&1 </dev/null &
exit 0
