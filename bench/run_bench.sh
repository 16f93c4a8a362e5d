#!/usr/bin/env bash
# `scripts/run` as a newcomer meets it: the project's committed HEAD cloned
# afresh, then `scripts/run` timed from its start to the program's window
# shown (under xvfb-run, with data directories of its own), twice: the first
# run builds, the second has nothing to build. The program is ended once its
# window shows. For each run: the seconds to the window, the build steps Ninja
# ran, and how many of them were the tests' or the benchmarks'.
#
#   bench/run_bench.sh [project-dir]
#
# Run it after scripts/bootstrap, with npm's cache warm, so that the build is
# timed rather than the downloads; the clone is removed at the end.
set -euo pipefail
project=$(cd "${1:-$(dirname "$0")/..}" && pwd)
work=$(mktemp -d /tmp/tolvaske-run-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q "$project" "$work/clone"
mkdir -p "$work/data" "$work/config"

one_run() {
  local name=$1 log="$work/$1.log"
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" xvfb-run -a -s "-screen 0 1440x900x24" bash -c '
    cd "$1"
    start=$(date +%s.%N)
    setsid scripts/run >"$2" 2>&1 &
    pid=$!
    until xwininfo -root -children 2>/dev/null | grep -q "\"tolvaske_admin\""; do
      kill -0 "$pid" 2>/dev/null || { echo "scripts/run ended before its window showed:"; tail -5 "$2"; exit 1; }
      sleep 0.05
    done
    end=$(date +%s.%N)
    kill -TERM -- -"$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    awk -v a="$start" -v b="$end" "BEGIN { print b - a }"' _ "$work/clone" "$log" >"$work/$name.seconds" ||
    { cat "$work/$name.seconds"; exit 1; }
  local steps others
  steps=$(grep -c '^\[[1-9][0-9]*/[0-9]*\]' "$log" || true)
  others=$(grep '^\[[1-9][0-9]*/[0-9]*\]' "$log" | grep -c -E ' (tests|bench)/' || true)
  printf '%-7s %8.1f s to the window  %4d build steps  %4d of them the tests'"'"' or benchmarks'"'"'\n' \
    "$name" "$(cat "$work/$name.seconds")" "$steps" "$others"
}

echo "scripts/run in a fresh clone of $(git -C "$project" rev-parse --short HEAD) (load average $(cut -d' ' -f1-3 /proc/loadavg))"
one_run first
one_run second
