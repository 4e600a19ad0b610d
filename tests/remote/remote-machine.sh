#!/usr/bin/env bash
# remote-machine.sh DIR [KEEP...]: the body of the "remote machine" of the journeys,
# started by start_remote_machine in new mount and network namespaces.
#
# Its /tmp, /run and the application's top folder are private and empty, so
# it sees neither the device service's sockets nor our provider nor the
# local X server (whose abstract socket belongs to the other network
# namespace). Its only way in is its own sshd on its own loopback; the
# local side reaches that sshd by joining this network namespace with its
# ssh client only. Runs until it is killed; its sshd with it.
set -euo pipefail
dir=$1
OUT=$dir
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=remote-common.sh
. "$HERE/remote-common.sh"

trap cleanup EXIT
ip link set lo up
# A checkout under /tmp: the folders this machine needs (its own, these
# scripts, and any named after DIR) are held open and mounted back onto the
# fresh /tmp, and nothing else of the local /tmp.
kept=("$dir" "$HERE" "${@:2}")
fds=()
for k in "${kept[@]}"; do
    exec {fd}<"$k"
    fds+=("$fd")
done
mount -t tmpfs -o mode=1777 tmpfs /tmp
for i in "${!kept[@]}"; do
    case ${kept[i]} in
    /tmp/*)
        mkdir -p "${kept[i]}"
        mount --no-canonicalize --bind "/proc/self/fd/${fds[i]}" "${kept[i]}"
        ;;
    esac
done
mount -t tmpfs -o mode=0755 tmpfs "${APP%/com.vyr.mphvx/files/bin}"
start_sshd "$dir"
# Where the forwarded p11-kit socket will be: the remote user's runtime folder.
mkdir -p -m 0700 /run/user/0/p11-kit
echo $$ >"$dir/remote.pid"
# Until the local side stops this shell (SIGTERM ends the wait, then the
# trap stops sshd).
wait
