#!/bin/sh
# Runs browser test files inside a private network namespace (root):
#   sh run.sh home.test.mjs journeys.test.mjs
# The world's mail servers need ports 993 and 465 on 127.0.0.1, and the world,
# `ostrel --serve` and chromium must see the same loopback; from inside,
# nothing can reach beyond it.
cd "$(dirname "$0")" || exit 1
exec unshare --net -- sh -c 'ip link set lo up && exec "${OSTREL_NODE:-node}" --test --test-concurrency=1 "$@"' sh "$@"
