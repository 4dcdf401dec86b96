#!/usr/bin/env bash
# Two daemons side by side: the second stops before it touches anything,
# with one line naming the first one's pid (and no start-up line), and the
# first goes on as before.
#   one_daemon.sh <tavrind>
# Runs itself inside scripts/sandbox.sh; without root or unshare it is
# skipped (exit 77), unless CI is set: there it fails.
set -euo pipefail
daemon=$1

if [ -z "${SANDBOX:-}" ]; then
  name=one_daemon
  . "$(dirname "$0")/outside.sh"
  exec bash "$sandbox_sh" -- bash "$0" "$daemon"
fi

fail() { echo "one_daemon: $*" >&2; exit 1; }

"$daemon" 2>"$SANDBOX/first.err" &
first=$!
stop_first() { kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; }
trap stop_first EXIT

state=/run/tavrin/state/$DEMO_USER.json
for _ in $(seq 100); do
  grep -q "serving org.quorvel.Tavrin1\|enforcing headless" "$SANDBOX/first.err" && [ -s "$state" ] && break
  sleep 0.1
done
[ -s "$state" ] || fail "the first daemon did not come up: $(cat "$SANDBOX/first.err")"
[ "$(cat /run/tavrin/tavrind.pid)" = "$first" ] || fail "the lock file does not name the first daemon"

before=$(stat -c '%i %Y' /var/lib/tavrin/device.pub /var/lib/tavrin/machine.key /run/tavrin/tavrind.pid)
set +e
second_err=$(timeout 20 "$daemon" 2>&1 >/dev/null)
second_status=$?
set -e
[ "$second_status" -eq 1 ] || fail "the second daemon ended with $second_status, not 1: $second_err"
want="tavrind: fatal: another tavrind is already running (pid $first); this one stops"
[ "$second_err" = "$want" ] || fail "the second daemon said: $second_err"
[ "$(stat -c '%i %Y' /var/lib/tavrin/device.pub /var/lib/tavrin/machine.key /run/tavrin/tavrind.pid)" = "$before" ] ||
  fail "the second daemon touched the first one's files"
[ "$(cat /run/tavrin/tavrind.pid)" = "$first" ] || fail "the lock file no longer names the first daemon"

# The first one is still there and still making passes.
written=$(stat -c %Y "$state")
for _ in $(seq 60); do
  [ "$(stat -c %Y "$state")" != "$written" ] && break
  sleep 0.1
done
kill -0 "$first" 2>/dev/null || fail "the first daemon is gone: $(cat "$SANDBOX/first.err")"
[ "$(stat -c %Y "$state")" != "$written" ] || fail "the first daemon stopped rewriting $state"
[ "$(grep -c 'tavrind: starting' "$SANDBOX/first.err")" -eq 1 ] || fail "the first daemon started again"
echo "one_daemon: the second daemon stopped; the first ($first) goes on"
