#!/usr/bin/env bash
# Other accounts against the one-daemon lock: the child and another account
# hold every lock they can take on what they can open or leave under
# /run/tavrin/tavrind.pid (a shared or an exclusive flock, an fcntl read
# lock, and on a file of their own a write lock), taken before the daemon
# starts and tried while it runs; and what the child left in the directory
# while it could write it (directories under names a start might pick, a
# pause flag, a link for the state directory). Each time the daemon starts
# and enforces (the child, outside its hours, is frozen), and a second
# daemon started by root is still refused.
#   lock_squatters.sh <tavrind>
# Runs itself inside scripts/sandbox.sh; without root or unshare it is
# skipped (exit 77), unless CI is set: there it fails.
set -euo pipefail
daemon=$1

if [ -z "${SANDBOX:-}" ]; then
  name=lock_squatters
  . "$(dirname "$0")/outside.sh"
  command -v setpriv >/dev/null || skip "setpriv is missing"
  [ -x /usr/bin/python3 ] || skip "python3 is missing"
  # Limits that keep the child outside its hours now, so that a daemon
  # that enforces freezes it on its first pass.
  hour=$(date -u +%-H)
  if [ "$hour" -lt 20 ]; then wake=$((hour + 2)) bed=$((hour + 3)); else wake=1 bed=2; fi
  limits=$(mktemp)
  trap 'rm -f "$limits"' EXIT
  printf '{"limits":{"tz":"UTC","wake":"%02d:00","bedtime":"%02d:00","dailyMinutes":60}}\n' "$wake" "$bed" >"$limits"
  bash "$sandbox_sh" --limits "$limits" -- bash "$0" "$daemon"
  exit
fi

fail() { echo "lock_squatters: $*" >&2; exit 1; }

lock_file=/run/tavrin/tavrind.pid
freeze=/sys/fs/cgroup/user.slice/user-$DEMO_UID.slice/cgroup.freeze
other_uid=65534
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT

# As <uid>, opens <path> (for writing too with "write") and takes the locks
# named (flock-sh, flock-ex, read, write) without waiting; prints "held" and
# keeps them until it is ended, or prints why not and exits 1.
squat_program='
import fcntl, os, sys, time
path, words = sys.argv[1], sys.argv[2:]
try:
    fd = os.open(path, os.O_RDWR if "write" in words else os.O_RDONLY)
    for w in words:
        if w == "flock-sh": fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        if w == "flock-ex": fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if w == "read": fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        if w == "write": fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError as e:
    print("refused:", e.strerror, flush=True)
    sys.exit(1)
print("held", flush=True)
time.sleep(3600)
'
# Sets `said` to what the squatter printed first.
squat() {
  local uid=$1 out
  shift
  out=$(mktemp -p "$SANDBOX")
  setpriv --reuid="$uid" --regid="$uid" --clear-groups /usr/bin/python3 -c "$squat_program" "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  said=$(cat "$out")
}
hold() {
  squat "$@"
  [ "$said" = held ] || fail "the squatter could not take its locks (${*:2}): $said"
}
cannot() {
  squat "$@"
  [ "$said" = "refused: Permission denied" ] || fail "an account reached the running daemon's lock file (${*:2}): $said"
}

start_daemon() {
  echo 0 >"$freeze"
  TAVRIN_ENFORCE=enforce TAVRIN_LOCK_BIN=/bin/true "$daemon" 2>"$SANDBOX/first.err" &
  first=$!
  pids+=("$first")
  for _ in $(seq 100); do
    [ "$(cat "$freeze")" = 1 ] && break
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$first" 2>/dev/null || fail "$1: the daemon did not start: $(cat "$SANDBOX/first.err")"
  [ "$(cat "$freeze")" = 1 ] || fail "$1: the daemon runs but does not enforce: $(cat "$SANDBOX/first.err")"
  [ "$(stat -c '%u %a %F' "$lock_file")" = "0 600 regular file" ] ||
    fail "$1: the lock file is $(stat -c '%U %a %F' "$lock_file")"
  [ "$(stat -c '%u %a' /run/tavrin)" = "0 755" ] || fail "$1: /run/tavrin is $(stat -c '%U %a' /run/tavrin)"
  [ "$(cat "$lock_file")" = "$first" ] || fail "$1: the lock file does not name the daemon"
}

while_running() {
  # Nothing another account does now reaches the lock.
  for uid in "$DEMO_UID" "$other_uid"; do
    cannot "$uid" "$lock_file" flock-sh read
    cannot "$uid" "$lock_file" flock-ex
  done
  set +e
  second_err=$(timeout 20 "$daemon" 2>&1 >/dev/null)
  second_status=$?
  set -e
  [ "$second_status" -eq 1 ] || fail "$1: the second daemon ended with $second_status, not 1: $second_err"
  [ "$second_err" = "tavrind: fatal: another tavrind is already running (pid $first); this one stops" ] ||
    fail "$1: the second daemon said: $second_err"
  kill -0 "$first" 2>/dev/null || fail "$1: the first daemon is gone: $(cat "$SANDBOX/first.err")"
  kill "$first"
  wait "$first" 2>/dev/null || true
}

reset_run_dir() {
  find /run/tavrin -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  chown root:root /run/tavrin
  chmod 755 /run/tavrin
}

# A file of root's that others could open (mode 0644), held open by both
# accounts.
for child_flock in flock-sh flock-ex; do
  round="root's 0644 file, the child's $child_flock and read lock"
  reset_run_dir
  echo 999 >"$lock_file"
  chmod 644 "$lock_file"
  hold "$DEMO_UID" "$lock_file" "$child_flock" read
  hold "$other_uid" "$lock_file" read
  start_daemon "$round"
  while_running "$round"
  # The restart, with the squatters still holding what they held.
  start_daemon "$round, restarted"
  while_running "$round, restarted"
done

# The child's own file and link, in a directory it was given: locked for
# writing, which its own file allows.
theirs=$SANDBOX/theirs
mkdir "$theirs"
chown "$DEMO_UID:$DEMO_UID" "$theirs"
for form in file link; do
  round="a $form the child planted"
  reset_run_dir
  chown "$DEMO_UID:$DEMO_UID" /run/tavrin
  chmod 777 /run/tavrin
  target=$lock_file
  [ "$form" = link ] && target=$theirs/lock
  setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups sh -c "echo 999 >'$target' && chmod 666 '$target'"
  [ "$form" = link ] && setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups ln -s "$target" "$lock_file"
  hold "$DEMO_UID" "$target" flock-ex write
  start_daemon "$round"
  if [ "$form" = link ]; then
    [ "$(cat "$target")" = 999 ] || fail "$round: the daemon wrote through the child's link"
  fi
  while_running "$round"
done
# The child's file under the name, and a directory with an entry under
# every name beside it that a start with a pid it could foresee might pick.
round="the child's file and directories beside it"
reset_run_dir
chown "$DEMO_UID:$DEMO_UID" /run/tavrin
chmod 777 /run/tavrin
setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups sh -c "
  cd /run/tavrin && echo 999 >tavrind.pid && chmod 666 tavrind.pid &&
  mkdir -p \$(seq -f 'tavrind.pid.new.%g/x' 1 10000)"
hold "$DEMO_UID" "$lock_file" flock-ex write
start_daemon "$round"
while_running "$round"
# What else the child left in the directory while it could write it: a
# pause flag of its own and a state directory that is its link elsewhere.
round="the child's pause flag and state link"
reset_run_dir
chown "$DEMO_UID:$DEMO_UID" /run/tavrin
chmod 777 /run/tavrin
mkdir "$theirs/state"
setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups sh -c "
  cd /run/tavrin && touch paused && ln -s '$theirs/state' state"
start_daemon "$round"
[ -z "$(ls -A "$theirs/state")" ] || fail "$round: the daemon wrote through the child's link: $(ls "$theirs/state")"
while_running "$round"
echo "lock_squatters: every start enforced; every second daemon was refused"
