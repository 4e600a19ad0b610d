#!/bin/sh
# package-lintian.sh PACKAGE_DIR: Debian's checker accepts both packages:
# no error and no warning, except those overridden, and every override
# says why on the comment line above it. Prints the installed size.
set -eu
out=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
overrides="$out/root/usr/share/lintian/overrides/mphvx"
[ -f "$overrides" ] || fail "no lintian overrides file"
awk '/^[[:space:]]*$/ { reason = 0; next }
     /^#/ { reason = 1; next }
     { if (!reason) { print "override without a reason: " $0; bad = 1 } }
     END { exit bad }' "$overrides" || fail "an override has no reason"
# Judged by the tags it prints: with --show-overrides its exit status also
# counts the overridden ones. Status 1 is lintian's own failure.
status=0
lintian --tag-display-limit 0 --show-overrides "$out"/mphvx_*.deb "$out"/mphvx-dbgsym_*.ddeb \
    >"$out/lintian.log" 2>&1 || status=$?
grep -v '^N: ' "$out/lintian.log" | sed 's/^/    /'
[ "$status" -ne 1 ] || fail "lintian did not run"
grep -q '^O: mphvx: dir-or-file-in-opt' "$out/lintian.log" || fail "lintian did not check the package: no override used"
grep '^[EW]: ' "$out/lintian.log" && fail "lintian errors or warnings"
echo "lintian: no error and no warning ($(grep -c '^O: ' "$out/lintian.log" || true) overridden, each with its reason)"
echo "installed size: $(dpkg-deb -f "$out"/mphvx_*.deb Installed-Size) KB (debug symbols apart: $(dpkg-deb -f "$out"/mphvx-dbgsym_*.ddeb Installed-Size) KB)"
