#!/usr/bin/env bash
# A busy host, for the tests that must not notice one: makes and removes a network namespace
# (/run/netns and its bind mount) and mounts a tmpfs with an option libmount keeps in
# /run/mount/utab, round after round, until STOP exists or SECONDS have passed. READY is made once
# the first round is done. Prints the rounds made; fails when a round could not be made.
#
#   tests/host_churn.sh SECONDS STOP [READY]
set -euo pipefail
seconds=${1:?usage: $0 SECONDS STOP [READY]}
stop=${2:?usage: $0 SECONDS STOP [READY]}
ready=${3:-}
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (namespaces and mounts)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/host-churn.XXXXXX")
ns=host-churn-$$
mkdir "$work/m"
cleanup() {
  umount "$work/m" 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
  rmdir "$work/m" "$work"
}
trap cleanup EXIT
end=$((SECONDS + seconds))
rounds=0
while [ ! -e "$stop" ] && [ $SECONDS -lt $end ]; do
  ip netns add "$ns"
  mount -t tmpfs -o size=64k,x-host-churn=1 host-churn "$work/m"
  ip netns delete "$ns"
  umount "$work/m"
  rounds=$((rounds + 1))
  [ -z "$ready" ] || [ $rounds -ne 1 ] || : >"$ready"
done
echo "$rounds rounds"
