#!/usr/bin/env bash
# CPU per pass and resident memory of tavrind in the sandbox with three
# children, the first active (observe mode, unpaired). Reported, not
# asserted; goals: the daemon's own CPU at most 1 ms per pass, under 20 MiB
# resident.
#
# usage: sudo bash bench/daemon_pass.sh [seconds]   (default 60; build first)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
exec bash scripts/sandbox.sh --children 3 --minutes 600 -- bash -c '
  set -euo pipefail
  TAVRIN_ENFORCE=observe "$0" 2>/dev/null &
  pid=$!
  sleep 5   # start-up and the first full pass
  read -r -a a < "/proc/$pid/stat"
  sleep "$1"
  read -r -a b < "/proc/$pid/stat"
  rss=$(awk "/^VmRSS/ {print \$2}" "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  hz=$(getconf CLK_TCK)
  passes=$(( $1 / 2 ))
  own=$(( (b[13] + b[14]) - (a[13] + a[14]) ))
  progs=$(( (b[15] + b[16]) - (a[15] + a[16]) ))
  awk -v own="$own" -v progs="$progs" -v hz="$hz" -v n="$passes" -v rss="$rss" "BEGIN {
    printf \"passes: %d (3 children)\n\", n
    printf \"daemon CPU per pass: %.3f ms (goal <= 1 ms)\n\", own * 1000 / hz / n
    printf \"its programs CPU per pass: %.3f ms\n\", progs * 1000 / hz / n
    printf \"resident: %.1f MiB (goal < 20 MiB)\n\", rss / 1024
  }"
' "$PWD/build/linux/tavrind/tavrind" "$secs"
