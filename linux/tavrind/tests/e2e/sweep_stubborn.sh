# A blocked program that never takes SIGTERM still ends: the child runs a
# browser runtime while it has a learning site, once under a shell that
# ignores SIGTERM before exec, once stopped. Each is sent SIGTERM first and
# ends by SIGKILL; the time from its first SIGTERM to its end is shown
# (about 10 s, the daemon's delay, plus up to one pass).
# Runs inside scripts/sandbox.sh (see run.sh).
. "$E2E_SCENE"

learning_site_limits 60

mkdir -p "$SANDBOX/rt"
cp /usr/bin/sleep "$SANDBOX/rt/chromium"
chmod 755 "$SANDBOX/rt" "$SANDBOX/rt/chromium"
runtime="$SANDBOX/rt/chromium"
# Run straight from `&`, so that $! is the program's own pid.
as_the_child=(setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups)
runs_runtime() { [ "$(readlink "/proc/$1/exe")" = "$runtime" ]; }
# Ended: gone, or a zombie waiting for this shell.
ended() { [ ! -e "/proc/$1" ] || [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

step "the child's runtimes: one ignoring SIGTERM, one stopped"
"${as_the_child[@]}" sh -c "trap '' TERM; exec '$runtime' 600" 2>"$SANDBOX/trapped.err" &
trapped=$!
# The stopped one leads a session of its own: in this shell's process group
# it would be sent SIGCONT by the kernel as soon as another member's exit
# left the group orphaned, and its pending SIGTERM would then end it.
setsid "${as_the_child[@]}" "$runtime" 601 2>"$SANDBOX/stopped.err" &
stopped=$!
trap 'kill -KILL "$trapped" "$stopped" 2>/dev/null || true; stop_all' EXIT
wait_for 10 "the trapped runtime" runs_runtime "$trapped"
wait_for 10 "the runtime to stop" runs_runtime "$stopped"
kill -STOP "$stopped"
show "pids $trapped (SIGTERM ignored) and $stopped (stopped)"

start_supervisor
reason="site-app runtime (unsanctioned)"
# Polled together: the moment of each one's first SIGTERM and of its end.
declare -A first_term ended_at
deadline=$((SECONDS + 60))
while :; do
  for pid in "$trapped" "$stopped"; do
    [ -n "${first_term[$pid]:-}" ] || ! log_has "terminated blocked $reason (pid $pid)" || first_term[$pid]=$EPOCHREALTIME
    [ -n "${ended_at[$pid]:-}" ] || ! ended "$pid" || ended_at[$pid]=$EPOCHREALTIME
  done
  [ -n "${ended_at[$trapped]:-}" ] && [ -n "${ended_at[$stopped]:-}" ] && break
  [ "$SECONDS" -lt "$deadline" ] || fail "the runtimes did not end within 60s"
  sleep 0.1
done
for pid in "$trapped" "$stopped"; do
  [ -n "${first_term[$pid]:-}" ] || fail "pid $pid ended without a SIGTERM first"
  status=0
  wait "$pid" 2>/dev/null || status=$?
  [ "$status" -eq $((128 + 9)) ] || fail "pid $pid ended with status $status, not by SIGKILL"
  log_has "killed blocked $reason (pid $pid)" || fail "pid $pid ended without the SIGKILL line"
  took=$(awk -v a="${first_term[$pid]}" -v b="${ended_at[$pid]}" 'BEGIN { printf "%.1f", b - a }')
  show "pid $pid ended ${took}s after its first SIGTERM: $(grep -a -m1 "killed blocked $reason (pid $pid)" "$LOG")"
done
echo "e2e: the stubborn-runtime run passed (${SECONDS}s)"
