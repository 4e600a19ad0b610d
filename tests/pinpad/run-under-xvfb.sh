#!/bin/sh
# run-under-xvfb.sh COMMAND...: runs COMMAND on a private Xvfb (the first free
# display number, chosen by the server itself) with the openbox window
# manager, then stops both. Used by the GUI tests that need a real X server.
set -u
fifo=$(mktemp -u /tmp/xvfb-display.XXXXXX)
mkfifo "$fifo" || exit 1
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
display=$(head -n 1 "$fifo")
rm -f "$fifo"
if [ -z "$display" ]; then
    echo "Xvfb did not start" >&2
    kill "$xvfb" 2>/dev/null
    exit 1
fi
export DISPLAY=":$display"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
"$@"
status=$?
kill "$wm" "$xvfb" 2>/dev/null
wait "$wm" "$xvfb" 2>/dev/null
exit $status
