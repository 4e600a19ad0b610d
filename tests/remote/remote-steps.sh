#!/usr/bin/env bash
# remote-steps.sh STEP [KEY_ID]: what the user does on the remote machine,
# run there through ssh with the local token's p11-kit socket forwarded to
# $P11_KIT_SERVER_ADDRESS. Only standard tools and p11-kit's client module.
#   look   what this machine can reach: the forwarded socket, but no device
#          service, no provider of ours, no X server
#   list   the token and its objects through p11-kit-client.so, no login
#   sign   reads the PIN from standard input, signs a document with the
#          token's key (SHA256-RSA-PKCS) and checks the signature with
#          openssl against the public key read from the token
set -euo pipefail
step=$1
client=$(ls /usr/lib/*/pkcs11/p11-kit-client.so 2>/dev/null | head -n 1)
[ -n "$client" ] || { echo "p11-kit-client.so is not installed"; exit 1; }
tool=(pkcs11-tool --module "$client")
case "$step" in
look)
    echo "remote: p11-kit socket: $([ -S "${P11_KIT_SERVER_ADDRESS#unix:path=}" ] && echo forwarded || echo absent)"
    echo "remote: device service: $([ -e /tmp/.VYR_MPHVX.sock ] && echo reachable || echo absent)"
    echo "remote: our provider: $([ -e /opt/apps/com.vyr.mphvx/files/bin/libQ7P11_MPHVX.so ] && echo present || echo absent)"
    echo "remote: X servers: $(ls /tmp/.X11-unix 2>/dev/null | wc -l)"
    ;;
list)
    "${tool[@]}" --list-token-slots
    "${tool[@]}" --list-objects
    ;;
sign)
    key_id=$2
    read -r pin
    work=$(mktemp -d)
    printf 'Build 4711 of the payment gateway, signed from the build server\n' >"$work/document"
    "${tool[@]}" --read-object --type pubkey --id "$key_id" -o "$work/key.der" >/dev/null
    openssl pkey -pubin -inform DER -in "$work/key.der" -out "$work/key.pem"
    "${tool[@]}" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS --id "$key_id" \
        -i "$work/document" -o "$work/signature"
    echo "remote: openssl: $(openssl dgst -sha256 -verify "$work/key.pem" -signature "$work/signature" "$work/document")"
    ;;
*)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
