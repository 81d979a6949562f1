#!/usr/bin/env bash
# Stress run of the OAuth proxy, outside CI: the proxy's end-to-end suite
# repeated under load, optionally in the ThreadSanitizer build.
#   scripts/proxy-stress.sh [repeats] [build-dir]     (as root: the suite runs its own network namespace)
# Load: two processes keep both cores busy beside it unless STRESS_LOAD=0 (the
# proxy's login threads then compete for the CPU as they do inside a full ctest
# run). Build a ThreadSanitizer tree first with
#   cmake -S . -B build-tsan -G Ninja -DOSTREL_TSAN=ON -DOSTREL_BENCH=OFF
#   cmake --build build-tsan --target lantrove lantrove_proxy_tests msproxy_proxy_e2e_test
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-20}
build=${2:-build}
export OSTREL_TEST_BIN_DIR=$PWD/$build OSTREL_SOURCE_DIR=$PWD
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}

load_pids=()
if [ "${STRESS_LOAD:-1}" != 0 ]; then
  for _ in 1 2; do sha256sum /dev/zero >/dev/null & load_pids+=($!); done
  trap 'kill "${load_pids[@]}" 2>/dev/null || true' EXIT
fi

"$build"/lantrove/tests/lantrove_proxy_tests --gtest_repeat="$repeats" --gtest_brief=1
"$build"/tests/integration/msproxy/msproxy_proxy_e2e_test --gtest_filter='ProxyE2E.*' \
  --gtest_repeat="$repeats" --gtest_brief=1
echo "== $repeats repeats passed"
