#!/usr/bin/env bash
# CPU per pass and resident memory of tavrind in the sandbox with three
# children, the first active (observe mode unless --enforce, unpaired; no
# child is locked). Reported, not asserted; goals: the daemon's own CPU at
# most 1 ms per pass, under 20 MiB resident.
#
# usage: sudo bash bench/daemon_pass.sh [--child-procs N] [--block-path PATH] [--instructions] [--enforce]
#                                      [seconds] [tavrind]
#   --child-procs N  N sleeping processes of the active child through the
#            run, and a learning site in every child's limits, so that each
#            pass looks for X servers in /proc and sweeps it: the figures
#            then show what every process on the machine costs a pass
#   --block-path PATH  pair the daemon with a dummy guardian and block PATH
#            for the active child by an app rule, so that every pass also
#            sweeps /proc for a blocked path (the same run without it is the
#            figure to compare with)
#   seconds  measured interval after a 5 s start-up (default 60)
#   tavrind  the program to measure (default build/linux/tavrind/tavrind)
#   --enforce  run the daemon in enforce mode, which writes the cgroups and
#            the terminal control on its passes (observe mode only reports)
#   --instructions  run the daemon under callgrind instead and report the
#            instructions it executes per pass (all its threads, none of its
#            programs): slow, but the same on a busy or a quiet machine, so
#            the figure to compare two builds by; then under strace for the
#            system calls it makes per pass (its own threads again, not the
#            programs it starts). Goals: at most 350 k instructions and 90
#            system calls per pass, in either mode
#
# The sandbox runs with --host-pids: the daemon is then in the initial pid
# namespace as in production, where the kernel's process events reach it (a
# listener in any other pid namespace is refused them), and its sweeps read
# the host's /proc, the host's processes with the sleepers. The sandbox's
# cgroup ends the sleepers and all else the run started when it ends.
#
# Passes are counted, not assumed: every pass asks the fake loginctl once for
# the user of the seat's active session (the active session itself it may
# ask more than once, as a pass with a learning site does). The daemon's own CPU comes two ways: the whole
# process from /proc/PID/stat (clock ticks, so coarse over short runs: use
# 60 s or more), and the main loop thread alone from its schedstat
# (nanoseconds). Its programs' CPU (loginctl and the other fakes here: shell
# scripts, far dearer than the real programs) is the reaped children's.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program to measure, as an absolute path; a missing one ends the run
# with the line that says how to build it.
daemon_bin() {
  local bin=${1:-build/linux/tavrind/tavrind}
  if [[ ! -x "$bin" ]]; then
    echo "daemon_pass: $bin is missing (build tavrind first: cmake -S . -B build -G Ninja && cmake --build build --target tavrind)" >&2
    exit 1
  fi
  realpath "$bin"
}
instructions=0
mode=observe
child_procs=
block_path=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --instructions) instructions=1; shift ;;
    --enforce) mode=enforce; shift ;;
    --child-procs)
      [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "daemon_pass: --child-procs needs a number" >&2; exit 2; }
      child_procs=$2; shift 2 ;;
    --block-path)
      [[ "${2:-}" == /* ]] || { echo "daemon_pass: --block-path needs an absolute path" >&2; exit 2; }
      block_path=$2; shift 2 ;;
    *) break ;;
  esac
done
# The sandbox's options and what runs its command: with --child-procs, a
# shell that starts the sleepers as the child first (they end with the
# sandbox's cgroup).
sandbox_opts=(--host-pids --children 3 --minutes 600)
wrap=()
if [[ -n "$child_procs" ]]; then
  limits=$(mktemp /var/tmp/daemon-pass-limits.XXXXXX)
  cat > "$limits" <<'EOF'
{
  "limits": {"tz": "UTC", "wake": "00:00", "bedtime": "23:59", "dailyMinutes": 600},
  "learning": {"v": 1, "issuedAt": 1,
               "apps": [{"id": "math", "label": "Math", "kind": "site", "domains": ["khan.org"], "url": "https://khan.org/"}]}
}
EOF
  sandbox_opts+=(--limits "$limits")
  wrap=(bash -c 'rm -f "$2"; for _ in $(seq "$1"); do
      setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups sleep 1d &
    done; shift 2; exec "$@"' child-procs "$child_procs" "$limits")
fi
if [[ $instructions -eq 1 ]]; then
  secs=${1:-30}
  bin=$(daemon_bin "${2:-}")
  command -v valgrind >/dev/null || { echo "daemon_pass: valgrind is missing" >&2; exit 1; }
  command -v strace >/dev/null || { echo "daemon_pass: strace is missing" >&2; exit 1; }
  exec bash scripts/sandbox.sh "${sandbox_opts[@]}" -- "${wrap[@]}" bash -c '
    set -euo pipefail
    out="$SANDBOX/callgrind.out"
    # The gdbserver pipes of valgrind and callgrind_control go in the
    # sandbox directory: by default they are named in /tmp by pid, and in a
    # sandbox with a pid namespace of its own the daemon has the same pid in
    # every sandbox, so runs side by side would reach the wrong valgrind.
    vgdb="--vgdb-prefix=$SANDBOX/vgdb"
    [ -z "$3" ] || source "$4" "$0" "$3"
    TAVRIN_ENFORCE="$2" valgrind --tool=callgrind "$vgdb" --callgrind-out-file="$out" "$0" 2>/dev/null &
    pid=$!
    passes() { grep -c -- "--property=User" "$FAKE_LOG" 2>/dev/null || true; }
    # Start-up and the first full pass, however long the machine takes.
    settle() {
      local want=$(( $(passes) + 2 )) i
      for i in $(seq 600); do
        [ "$(passes)" -ge "$want" ] && return 0
        sleep 0.5
      done
      echo "daemon_pass: the daemon made no pass in 300 s" >&2
      exit 1
    }
    settle
    sleep 30   # the pair listener loads the CA store once at start: not pass work
    control() {  # control <option>: callgrind_control, bounded
      timeout 120 callgrind_control "$vgdb" "$1" "$pid" >/dev/null 2>&1 ||
        { echo "daemon_pass: callgrind_control $1 failed" >&2; kill "$pid"; exit 1; }
    }
    control -z
    n0=$(passes)
    sleep "$1"
    n1=$(passes)
    control -d
    kill "$pid"; wait "$pid" 2>/dev/null || true
    n=$(( n1 - n0 ))
    [ "$n" -gt 0 ] || { echo "daemon_pass: no pass in $1 s" >&2; exit 1; }
    ir=$(awk "/^summary:/ {print \$2; exit}" "$out".1)
    awk -v n="$n" -v ir="$ir" "BEGIN { printf \"passes: %d; instructions per pass: %.0f\n\", n, ir / n }"
    # System calls: one trace file per thread or process (-ff); only the
    # threads of the daemon count, those that ended during the window too,
    # not what its children run before and after exec. A line is a call,
    # less the "resumed" halves and the signal and exit notes.
    st="$SANDBOX/strace"
    mkdir -p "$st"
    TAVRIN_ENFORCE="$2" strace -f -ff -qq -ttt -o "$st/t" "$0" 2>"$SANDBOX/traced.log" &
    tracer=$!
    pid=""
    for _ in $(seq 50); do
      pid=$(pgrep -P "$tracer" | head -n1 || true)
      [ -n "$pid" ] && break
      sleep 0.1
    done
    [ -n "$pid" ] || { echo "daemon_pass: the traced daemon did not start" >&2; exit 1; }
    settle
    n0=$(passes); t0=$(date +%s.%N)
    sleep "$1"
    n1=$(passes); t1=$(date +%s.%N)
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "daemon_pass: the traced daemon ended early; its last words:" >&2
      tail -n 5 "$SANDBOX/traced.log" >&2
      exit 1
    fi
    kill "$pid"; wait "$tracer" 2>/dev/null || true
    # The threads of the daemon: its main thread and every thread one of
    # them made (a clone with CLONE_THREAD, whose return value is the id of
    # the new thread, on the line of the call or of its "resumed" half).
    # Its programs are processes: neither they nor their threads are here.
    threads=" $pid "
    todo=$pid
    while [ -n "$todo" ]; do
      next=""
      for t in $todo; do
        [ -f "$st/t.$t" ] || continue
        for c in $(awk "/clone3?\\(/ && /CLONE_THREAD/ { open = 1 }
                        open && / = [0-9]+\$/ { print \$NF; open = 0 }
                        open && !/<unfinished \\.\\.\\.>\$/ && !/resumed>/ { open = 0 }" "$st/t.$t"); do
          case "$threads" in *" $c "*) ;; *) threads="$threads$c "; next="$next $c" ;; esac
        done
      done
      todo=$next
    done
    calls=0
    for t in $threads; do
      [ -f "$st/t.$t" ] || continue
      c=$(awk -v t0="$t0" -v t1="$t1" "\$1 >= t0 && \$1 < t1 && !/resumed>/ && \$2 !~ /^(\\+\\+\\+|---)\$/ { k++ } END { print k + 0 }" "$st/t.$t")
      calls=$(( calls + c ))
    done
    n=$(( n1 - n0 ))
    [ "$n" -gt 0 ] || { echo "daemon_pass: no traced pass in $1 s" >&2; exit 1; }
    awk -v n="$n" -v c="$calls" -v mode="$2" "BEGIN { printf \"passes: %d; system calls per pass: %.1f (%s mode)\n\", n, c / n, mode }"
    # Per process a pass reaches, since under strace a sweep runs out of its
    # time before it reaches them all: a process is reached when a call of
    # the daemon names one of its files ("<pid>/..." under its proc root),
    # once a pass however many scans read it. A pass begins as the main
    # thread reads the accounts file, before it reads anything of a
    # process (the active session'"'"'s user is asked for later, between the
    # scans, so a process read on both sides of that question would count
    # in two passes). Only the passes wholly inside the measured interval
    # count: the two it cuts would add processes without adding a pass.
    bounds=$(awk "/\"\\/etc\\/passwd\"/ { print \$1 }" "$st/t.$pid" | sort -n | tr "\n" " ")
    read -r reached whole < <(for t in $threads; do [ -f "$st/t.$t" ] && cat "$st/t.$t"; done | awk -v t0="$t0" -v t1="$t1" -v b="$bounds" "
      BEGIN { nb = split(b, B, \" \"); for (p = 1; p < nb; p++) if (B[p] >= t0 && B[p + 1] <= t1) whole++ }
      \$1 >= t0 && \$1 < t1 && match(\$0, /\"[0-9]+(\\/|\")/) {
        pid = substr(\$0, RSTART + 1, RLENGTH - 2); p = 0
        while (p < nb && B[p + 1] <= \$1) p++
        if (p >= 1 && p < nb && B[p] >= t0 && B[p + 1] <= t1) seen[p \" \" pid] = 1
      }
      END { k = 0; for (x in seen) k++; print k, whole + 0 }")
    if [ "$whole" -gt 0 ] && [ "$reached" -gt "$whole" ]; then
      awk -v c="$calls" -v r="$reached" -v w="$whole" -v n="$n" "BEGIN { printf \"processes reached per pass: %.0f (%d whole passes); system calls per process reached: %.2f\n\", r / w, w, (c / n) / (r / w) }"
    fi
  ' "$bin" "$secs" "$mode" "$block_path" "$PWD/bench/pair_block.sh"
fi
secs=${1:-60}
bin=$(daemon_bin "${2:-}")
exec bash scripts/sandbox.sh "${sandbox_opts[@]}" -- "${wrap[@]}" bash -c '
  set -euo pipefail
  [ -z "$3" ] || source "$4" "$0" "$3"
  TAVRIN_ENFORCE="$2" "$0" 2>/dev/null &
  pid=$!
  sleep 5   # start-up and the first full pass
  passes() { grep -c -- "--property=User" "$FAKE_LOG" || true; }
  loop_ns() { read -r ns _ < "/proc/$pid/schedstat"; echo "$ns"; }
  # Every process on the machine is in the /proc the daemon reads, whoever
  # started it: figures compare only between runs with about as many.
  procs() { local all=(/proc/[0-9]*); echo "${#all[@]}"; }
  n0=$(passes); t0=$(loop_ns); read -r -a a < "/proc/$pid/stat"; p0=$(procs)
  sleep "$1"
  n1=$(passes); t1=$(loop_ns); read -r -a b < "/proc/$pid/stat"; p1=$(procs)
  rss=$(awk "/^VmRSS/ {print \$2}" "/proc/$pid/status")
  hwm=$(awk "/^VmHWM/ {print \$2}" "/proc/$pid/status")
  threads=$(awk "/^Threads/ {print \$2}" "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  hz=$(getconf CLK_TCK)
  n=$(( n1 - n0 ))
  [ "$n" -gt 0 ] || { echo "daemon_pass: no pass in $1 s" >&2; exit 1; }
  awk -v n="$n" -v secs="$1" -v hz="$hz" \
      -v ut="$(( b[13] - a[13] ))" -v st="$(( b[14] - a[14] ))" \
      -v progs="$(( (b[15] + b[16]) - (a[15] + a[16]) ))" \
      -v loop="$(( t1 - t0 ))" -v rss="$rss" -v hwm="$hwm" -v threads="$threads" -v mode="$2" \
      -v block="${3:+; $3 blocked}" -v p0="$p0" -v p1="$p1" "BEGIN {
    printf \"passes: %d in %d s (3 children, one active; %s mode%s)\n\", n, secs, mode, block

    printf \"daemon CPU per pass: %.3f ms (user %.3f, system %.3f; goal <= 1 ms)\n\", (ut + st) * 1000 / hz / n, ut * 1000 / hz / n, st * 1000 / hz / n
    printf \"  main loop thread: %.3f ms per pass\n\", loop / 1e6 / n
    printf \"its programs CPU per pass: %.3f ms\n\", progs * 1000 / hz / n
    printf \"resident: %.1f MiB, peak %.1f MiB, %d threads (goal < 20 MiB)\n\", rss / 1024, hwm / 1024, threads
    printf \"processes on the machine: %d at the start, %d at the end\n\", p0, p1
  }"
' "$bin" "$secs" "$mode" "$block_path" "$PWD/bench/pair_block.sh"
