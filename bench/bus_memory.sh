#!/usr/bin/env bash
# The bus service's peak memory under floods of large calls, and how long
# root's and another account's TimeLeft wait beside one account's flood of
# quick calls and beside its flood of large ones. Reported, not asserted; goal: a peak under 64 MB through both
# floods (one message of the bus's largest size, 32 MiB, held at a time
# beside the service's own memory).
#
# usage: sudo bash bench/bus_memory.sh [build-dir]
#
# Runs tavrind-bus-harness (the daemon's bus service over a real broker) on
# a private bus daemon of its own (linux/tavrind/tests/bus_fixture.sh, which
# also makes the accounts 1000 and 1001 known to it), and the load from
# tavrind-bus-load and tavrind-bus-timer, as those accounts through setpriv.
# Each figure is the harness's peak resident memory (VmHWM) over one flood,
# the peak being reset (clear_refs) before each.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
harness=$build/linux/tavrind/tavrind-bus-harness
load=$build/linux/tavrind/tavrind-bus-load
timer=$build/linux/tavrind/tavrind-bus-timer
for bin in "$harness" "$load" "$timer"; do
  if [[ ! -x "$bin" ]]; then
    echo "bus_memory: $bin is missing (cmake --build $build --target tavrind-bus-harness tavrind-bus-load tavrind-bus-timer)" >&2
    exit 1
  fi
done
[[ $(id -u) -eq 0 ]] || { echo "bus_memory: run as root (the load runs as other accounts)" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
harness_pid=
cleanup() {
  [[ -n "$harness_pid" ]] && kill "$harness_pid" 2>/dev/null || true
  sh linux/tavrind/tests/bus_fixture.sh stop "$tmp/bus" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

sh linux/tavrind/tests/bus_fixture.sh start "$tmp/bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/bus/system_bus_socket"
for _ in $(seq 100); do [[ -S "$tmp/bus/system_bus_socket" ]] && break; sleep 0.05; done

mkdir -p "$tmp/root" "$tmp/flood"
chown 1000:1000 "$tmp/flood"
printf 'root:x:0:0::/root:/bin/sh\nkid:x:1000:1000::/nonexistent:/bin/sh\nother:x:1001:1001::/nonexistent:/bin/sh\n' > "$tmp/passwd"
printf 'kid:x:1000:\ntavrin-managed:x:990:kid\n' > "$tmp/group"
"$harness" --root "$tmp/root" --passwd "$tmp/passwd" --group "$tmp/group" --snapshot 1000:1800 --snapshot 1001:900 \
  < /dev/null > "$tmp/harness.out" 2> "$tmp/harness.err" &
harness_pid=$!
for _ in $(seq 200); do grep -q ready "$tmp/harness.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$tmp/harness.out" || { echo "bus_memory: the harness never got ready" >&2; cat "$tmp/harness.err" >&2; exit 1; }

as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$harness_pid/status"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

echo "resident at rest: $(mb "$(kb VmRSS)") MB"

# One flood: its calls, then the peak over it.
flood() {
  local label=$1; shift
  echo 5 > "/proc/$harness_pid/clear_refs"
  local out
  [[ $1 == get ]] || set -- submit "$@"
  out=$(as 1000 "$load" "$@")
  echo "$label: $out, peak $(mb "$(kb VmHWM)") MB, then resident $(mb "$(kb VmRSS)") MB"
}
flood "24 MiB params, 64 calls from fresh connections, 8 at once" $((24 << 20)) 64 8
flood "24 MiB params, 64 calls from fresh connections, 32 at once" $((24 << 20)) 64 32
flood "33 MB params, 1 call" 33000000 1 1
flood "33 MB params, 4 at once" 33000000 4 4
flood "33 MB params, 16 at once" 33000000 16 16
# The properties interface's Get with a name as large: the bus library's
# own refusal would repeat the name.
flood "Get of a 24 MiB interface name, 64 calls, 8 at once" get $((24 << 20)) 64 8

# root's and another account's TimeLeft, timed together beside whatever
# runs: over a connection named once, over a new connection for each call
# (as busctl makes), and the bus daemon's own GetId beside them.
timed() {
  rm -f "$tmp/stop-timers"
  local timers=() who how mode
  for who in 0 1001; do
    for how in named fresh bus; do
      mode=$how; [[ $how == named ]] && mode=
      as "$who" "$timer" "$tmp/stop-timers" 60 $mode > "$tmp/timer-$who-$how.out" &
      timers+=($!)
    done
  done
  sleep ${TIMED_SECONDS:-15}
  touch "$tmp/stop-timers"
  wait "${timers[@]}" || true
}
timed_lines() {
  local who
  for who in 0 1001; do
    echo "  uid $who: named $(cat "$tmp/timer-$who-named.out"); fresh $(cat "$tmp/timer-$who-fresh.out"); bus GetId $(cat "$tmp/timer-$who-bus.out")"
  done
}

# TimeLeft beside one account's 128 connections of 128 calls each.
as 1000 "$load" 128 128 "$tmp/flood/ready" "$tmp/flood/stop" 120 > "$tmp/flood.out" &
load_pid=$!
for _ in $(seq 1200); do [[ -e "$tmp/flood/ready" ]] && break; sleep 0.05; done
sleep 1
timed
touch "$tmp/flood/stop"
wait "$load_pid" || true
echo "beside uid 1000's 128 connections of 128 TimeLeft calls ($(cat "$tmp/flood.out")):"
timed_lines

# TimeLeft beside 24 MiB submissions from fresh connections, 8 at once. Every
# call to the service waits in the bus daemon's one queue toward the
# service's connection, behind the large messages already in it; the bus
# daemon's own GetId does not. The bus daemon's figures for that queue
# (its debug statistics, when it keeps them) say how much waited there.
owner=$(busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus GetNameOwner s \
  org.quorvel.tavrind | awk '{ gsub(/"/, "", $2); print $2 }')
queued() {
  busctl --system --timeout=60 call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.Debug.Stats \
    GetConnectionStats s "$owner" 2> /dev/null | grep -o '"OutgoingBytes" u [0-9]*' | awk '{ print $3 }'
}
as 1000 "$load" submit $((24 << 20)) 100000 8 > /dev/null 2>&1 &
load_pid=$!
sleep 2
rm -f "$tmp/stop-timers"
( while [[ ! -e "$tmp/stop-timers" ]]; do queued; sleep 0.5; done ) > "$tmp/queued.out" &
sampler_pid=$!
timed
wait "$sampler_pid" || true
kill "$load_pid" 2> /dev/null || true
wait "$load_pid" 2> /dev/null || true
queue=$(sort -n "$tmp/queued.out" | awk 'END { if (NR) printf "at most %.0f MiB in %d samples", $1 / 1048576, NR }')
echo "beside uid 1000's 24 MiB submissions from fresh connections, 8 at once (the bus daemon's queue toward the service: ${queue:-not reported}):"
timed_lines
