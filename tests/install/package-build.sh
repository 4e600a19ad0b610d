#!/bin/sh
# package-build.sh BUILD_DIR OUT_DIR: builds the Debian packages from the
# build tree once for the package tests and the browser tests (CTest fixture
# "package"): OUT_DIR/*.deb and *.ddeb, the main package unpacked into
# OUT_DIR/root. Prints the packages' sizes.
set -eu
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/mphvx_*.deb)
dpkg -x "$deb" "$out/root"
for p in "$out"/*.deb "$out"/*.ddeb; do
    printf '%s: %s KB, installed %s KB\n' "$(basename "$p")" $(( $(stat -c %s "$p") / 1024 )) \
        "$(dpkg-deb -f "$p" Installed-Size)"
done
