#!/bin/sh
# package-scripts.sh PACKAGE_DIR: the maintainer scripts of the package
# built by package-build.sh register the provider with Firefox through its
# enterprise policy and take only their own entry out again. Run inside
# run-isolated with the package's application directory mounted at its
# place; Firefox's policy folder gets a private tmpfs. The scripts are
# called the way dpkg calls them for an install, a reinstall, an upgrade,
# a removal and a purge.
set -eu
out=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
dir=/usr/lib/firefox-esr/distribution
policies=$dir/policies.json
provider=/opt/apps/com.vyr.mphvx/files/bin/libQ7P11_MPHVX.so
scripts=$(mktemp -d /tmp/maintainer-scripts.XXXXXX)
dpkg-deb -e "$out"/mphvx_*.deb "$scripts"
mkdir -p "$dir"
mount -t tmpfs -o mode=0755 tmpfs "$dir"

# same FILE_A FILE_B: the two documents say the same (order of keys aside).
same() { python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])) != json.load(open(sys.argv[2])))' "$1" "$2"; }
# ours: how our module is registered, one line per entry naming it.
ours() { python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))["policies"].get("SecurityDevices", {})
for k, v in list(d.get("Add", {}).items()) + [(k, v) for k, v in d.items() if isinstance(v, str)]:
    if k == "MPHVX token": print(v)' "$policies"; }
step() { echo "== $*"; }

# An administrator's policies file: other settings, another security device.
cat >"$policies" <<'JSON'
{
  "policies": {
    "DisableTelemetry": true,
    "Certificates": { "Install": ["/etc/ssl/bank-root.pem"] },
    "SecurityDevices": { "Add": { "Other token": "/usr/lib/other/libother-pkcs11.so" }, "Delete": ["Old token"] },
    "Homepage": { "URL": "https://intranet.example/", "Locked": true }
  }
}
JSON
cp "$policies" "$scripts/original.json"

step "install: postinst configure"
"$scripts/postinst" configure
cat "$policies" | sed 's/^/    /'
[ "$(ours)" = "$provider" ] || fail "our entry is '$(ours)'"
python3 - "$policies" "$scripts/original.json" <<'PY' || fail "the administrator's settings changed"
import json, sys
now, before = (json.load(open(p)) for p in sys.argv[1:3])
del now["policies"]["SecurityDevices"]["Add"]["MPHVX token"]
sys.exit(now != before)
PY
cp "$policies" "$scripts/installed.json"

step "reinstall: prerm upgrade, postinst configure 9.0.5-8"
"$scripts/prerm" upgrade 9.0.5-8
[ "$(ours)" = "$provider" ] || fail "prerm upgrade took our entry away"
"$scripts/postinst" configure 9.0.5-8
same "$policies" "$scripts/installed.json" || fail "a second configure changed the file"

step "upgrade from a version whose provider lay elsewhere"
python3 /opt/apps/com.vyr.mphvx/files/bin/firefox-policy add "$policies" "MPHVX token" /opt/old/libQ7P11_MPHVX.so
"$scripts/prerm" upgrade 9.0.5-8
"$scripts/postinst" configure 9.0.5-7
[ "$(ours)" = "$provider" ] || fail "after the upgrade our entry is '$(ours)'"
same "$policies" "$scripts/installed.json" || fail "the upgrade left something else behind"

step "remove: prerm remove, postrm remove"
"$scripts/prerm" remove
"$scripts/postrm" remove
cat "$policies" | sed 's/^/    /'
same "$policies" "$scripts/original.json" || fail "after the removal the file is not the administrator's"

step "purge: postrm purge"
"$scripts/postrm" purge
same "$policies" "$scripts/original.json" || fail "the purge changed the file"

step "the older form of SecurityDevices (names to paths)"
printf '{"policies": {"SecurityDevices": {"Other token": "/usr/lib/other.so"}}}\n' >"$policies"
cp "$policies" "$scripts/old-form.json"
"$scripts/postinst" configure
[ "$(ours)" = "$provider" ] || fail "our entry in the older form is '$(ours)'"
"$scripts/prerm" remove
same "$policies" "$scripts/old-form.json" || fail "the older form was not given back"

step "no policies file before: made on install, gone on removal"
rm -f "$policies"
"$scripts/postinst" configure
[ "$(ours)" = "$provider" ] || fail "no entry in a new file"
[ "$(stat -c %a "$policies")" = 644 ] || fail "the new file has mode $(stat -c %a "$policies")"
"$scripts/prerm" remove
"$scripts/postrm" purge
[ ! -e "$policies" ] || fail "the file we made is still there: $(cat "$policies")"

step "a policies file that is not JSON: left alone, the install goes on"
printf '{ "policies": { broken\n' >"$policies"
cp "$policies" "$scripts/broken.json"
"$scripts/postinst" configure 2>"$scripts/warning.txt" || fail "postinst failed on a broken policies file"
cat "$scripts/warning.txt" | sed 's/^/    /'
cmp -s "$policies" "$scripts/broken.json" || fail "the broken file was changed"
grep -q "register .* by hand" "$scripts/warning.txt" || fail "no warning"
"$scripts/prerm" remove 2>/dev/null || fail "prerm failed on a broken policies file"
cmp -s "$policies" "$scripts/broken.json" || fail "the broken file was changed on removal"
echo "maintainer scripts: ok"
