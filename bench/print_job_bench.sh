#!/usr/bin/env bash
# Runs the Print-Job benchmark inside the printer lab (needs root).
# Usage: bench/print_job_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
exec "$root/tests/printer_lab/run-in-lab.sh" "$build/bench/print_job_bench"
