#!/usr/bin/env bash
# Runs a command inside a private printer lab: a fresh network namespace with
# only loopback up, its own system bus and avahi-daemon, and several real
# ippeveprinter printers (see lab-inner.sh for what the lab holds and the
# variables it exports). Nothing leaves the namespace; everything started is
# torn down when the command ends, also when it fails or is interrupted.
#
# Usage: run-in-lab.sh COMMAND [ARGS...]
# Exit status: the command's, or 77 (skipped) when the lab cannot be built here.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "printer lab skipped: $*" >&2
  exit 77
}

[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "needs root to create a network namespace"
for tool in ip unshare mount dbus-daemon avahi-daemon avahi-publish ippeveprinter gs perl; do
  command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin" command -v "$tool" >/dev/null 2>&1 ||
    skip "missing $tool (run scripts/bootstrap)"
done
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"

# Labs left behind by a run that was killed outright (no trap runs then).
for stale in $(ip netns list 2>/dev/null | grep -o '^tolvaske-lab-[0-9]*-[0-9]*'); do
  owner=${stale#tolvaske-lab-}
  owner=${owner%%-*}
  kill -0 "$owner" 2>/dev/null && continue
  for pid in $(ip netns pids "$stale" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$stale" 2>/dev/null
done

work=$(mktemp -d /tmp/tolvaske-lab.XXXXXXXX) || skip "cannot create a work directory"
ns="tolvaske-lab-$$-$RANDOM"

teardown() {
  local pids
  pids=$(ip netns pids "$ns" 2>/dev/null)
  if [ -n "$pids" ]; then
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      pids=$(ip netns pids "$ns" 2>/dev/null)
      [ -z "$pids" ] && break
      sleep 0.2
    done
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null; done
  fi
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$ns" || skip "cannot create a network namespace"
ip netns exec "$ns" ip link set lo up || exit 1

ip netns exec "$ns" unshare -m --propagation private bash "$here/lab-inner.sh" "$work" "$@"
