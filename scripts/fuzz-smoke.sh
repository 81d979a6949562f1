#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each briefly over its
# corpus (seeds and inputs that once found a bug). Used by ./setup.sh test.
#   scripts/fuzz-smoke.sh [runs-per-target]
# A fixed seed and a fixed number of runs keep the CI run repeatable; longer
# exploration is a manual step (see HACKING.md).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30000}
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DOSTREL_LANTROVE=ON >/dev/null

# name -> corpus folder; Ostrel's targets live in fuzz/<area>/, Lantrove's in lantrove/fuzz/.
declare -A corpus
for d in fuzz/*/CMakeLists.txt; do
  for name in $(sed -n 's/^ostrel_fuzzer(\([a-z0-9_]*\).*/\1/p' "$d"); do corpus[fuzz_$name]=fuzz/corpus/$name; done
done
for name in $(sed -n 's/^ *foreach(_fuzzer \(.*\))/\1/p' lantrove/CMakeLists.txt); do
  corpus[fuzz_lantrove_$name]=lantrove/fuzz/corpus/$name
done

cmake --build build-fuzz -j "$jobs" --target "${!corpus[@]}"
status=0
for t in $(printf '%s\n' "${!corpus[@]}" | sort); do
  bin=$(find build-fuzz -type f -name "$t" -perm -u+x | head -1)
  dir=${corpus[$t]}
  mkdir -p "$dir"
  work=$(mktemp -d)
  echo "== $t (${runs} runs)"
  if ! ASAN_OPTIONS=detect_leaks=0 "$bin" "$work" "$dir" -seed=1 -runs="$runs" -max_len=65536 \
       -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" > "$work/log" 2>&1; then
    tail -30 "$work/log"
    cp "$work"/crash-* "$work"/timeout-* "$work"/oom-* . 2>/dev/null || true
    status=1
  else
    tail -1 "$work/log"
  fi
  rm -rf "$work"
done
exit $status
