#!/usr/bin/env bash
# Runs the agent benchmarks inside the printer lab (needs root): the order
# road and the agent's memory at 0, 1,000, 10,000 and 100,000 stored orders,
# the time from an order at the relay to its Print-Job, and the idle agent
# with 1,000 and 10,000 stored orders.
# Usage: bench/agent_bench.sh [BUILD_DIR] [IDLE_SECONDS]   (default: build, 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
exec "$root/tests/printer_lab/run-in-lab.sh" sh -c \
  "'$build/bench/order_scale_bench' && '$build/bench/order_latency_bench' && '$build/bench/idle_agent_bench' --seconds $seconds 1000 10000"
