#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each briefly over its
# corpus (seeds and inputs that once found a bug). Used by ./setup.sh test.
#   scripts/fuzz-smoke.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DOSTREL_LANTROVE=OFF >/dev/null
targets=$(cd fuzz && for d in */CMakeLists.txt; do sed -n 's/^ostrel_fuzzer(\([a-z0-9_]*\).*/fuzz_\1/p' "$d"; done)
cmake --build build-fuzz -j "$jobs" --target $targets
for t in $targets; do
  name=${t#fuzz_}
  mkdir -p "fuzz/corpus/$name"
  work=$(mktemp -d)
  echo "== $t (${secs}s)"
  ASAN_OPTIONS=detect_leaks=0 "build-fuzz/fuzz/$t" "$work" "fuzz/corpus/$name" \
    -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 2>&1 | tail -3
  rm -rf "$work"
done
