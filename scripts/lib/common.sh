# Shared set-up of scripts/test and scripts/demo: packages and the build.
# Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

# Debian packages the build, the tests and the demo need.
PACKAGES=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev
  libssl-dev libp11-kit-dev libx11-dev openssl
  clang libclang-rt-14-dev
  qtbase5-dev qtbase5-dev-tools
  xvfb openbox fonts-wqy-zenhei xdotool
  openssh-server openssh-client p11-kit p11-kit-modules iproute2
  opensc libnss3-tools gnutls-bin libengine-pkcs11-openssl softhsm2
  firefox-esr chromium python3 procps
  lintian systemd
  ccache
)

# Installs whatever is missing; quiet when everything is present.
ensure_packages() {
  local missing=()
  local p
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# configure_and_build BUILD_DIR [CMAKE_ARGUMENT]...
configure_and_build() {
  local dir="$1"
  shift
  # A compiler cache keyed on paths relative to the checkout's parent, so a
  # fresh clone elsewhere reuses what an earlier build compiled.
  if command -v ccache >/dev/null 2>&1; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR="$(dirname "$ROOT")" CCACHE_NOHASHDIR=1
  fi
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" -- --no-print-directory >/dev/null
}
