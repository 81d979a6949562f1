#!/usr/bin/env bash
# One-stop set-up for Ostrel on Debian 12.
#   ./setup.sh run    install what is missing, build, start the dashboard
#   ./setup.sh test   install what is missing (test tools too), build, run every test tier
# Run as root, or as a normal user with sudo (only the package install uses it).
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-}
case "$mode" in
  run|test) ;;
  *) echo "usage: ./setup.sh run|test" >&2; exit 2 ;;
esac

build_pkgs=(cmake ninja-build g++ pkg-config ccache
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libgmime-3.0-dev libcpp-httplib-dev
  nlohmann-json3-dev libyaml-cpp-dev libzip-dev libre2-dev libfmt-dev libxml2-dev
  xdg-utils ca-certificates)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  python3 python3-cryptography openssl procps iproute2 util-linux
  dovecot-core dovecot-imapd dovecot-pop3d dovecot-submissiond python3-aiosmtpd isync chromium
  systemd desktop-file-utils)
# The browser tests run on Node.js; Debian's own is used only where none is installed.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || test_pkgs+=(nodejs npm)

pkgs=("${build_pkgs[@]}")
[ "$mode" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)

if [ "$mode" = run ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF >/dev/null
  cmake --build build --target ostrel -j "$jobs"
  exec ./build/ostrel
fi

# Tests with real mail servers start private Dovecot instances, whose mail
# processes switch users: the test runs need root (sudo for a normal user).
AS_ROOT=; [ "$(id -u)" -ne 0 ] && AS_ROOT="sudo --preserve-env=PATH,HOME"

# The browser tests' driver (playwright-core, pinned by the lock file; it uses
# Debian's chromium, never a downloaded browser).
(cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)

# test: the normal build (with benchmarks compiled), then the sanitizer build,
# then a short run of every fuzz target.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && $AS_ROOT ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && $AS_ROOT env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

scripts/fuzz-smoke.sh 30000
echo "== all tests passed"
