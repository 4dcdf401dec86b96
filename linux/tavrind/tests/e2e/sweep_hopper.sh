# A blocked program that never lets one process of it live long still ends:
# the child runs a browser runtime while it has a learning site, under a
# program that ignores SIGTERM and, every second, forks and lets the parent
# exit, so that no pid of it outlives two passes. The copy that runs on is
# the same program with the same memory; it is sent SIGTERM first, then
# SIGKILL once the runtime has been running for the daemon's delay after its
# first SIGTERM, whatever pid it has by then.
# Runs inside scripts/sandbox.sh (see run.sh).
. "$E2E_SCENE"

learning_site_limits 60

mkdir -p "$SANDBOX/rt"
cp /usr/bin/python3 "$SANDBOX/rt/chromium"
chmod 755 "$SANDBOX/rt" "$SANDBOX/rt/chromium"
runtime="$SANDBOX/rt/chromium"
hops="$SANDBOX/hops"
touch "$hops"
chmod 666 "$hops"
hopper='
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(sys.argv[1], "a") as f: f.write("%d\n" % os.getpid())
while True:
    time.sleep(1)
    if os.fork() != 0:
        os._exit(0)
    with open(sys.argv[1], "a") as f: f.write("%d\n" % os.getpid())
'
# Every copy holds the write end of one pipe, taken over at each fork: the
# reader sees its end once the last copy has ended, which is when the
# runtime has ended, however often and whenever it forked.
ended="$SANDBOX/hopper.ended"
setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups "$runtime" -c "$hopper" "$hops" \
  2>"$SANDBOX/hopper.err" > >(cat >/dev/null; touch "$ended") &
# A copy running now, when one is: a scan may list the processes just
# before a copy is forked and reach its parent after that has exited, and
# so find none while the runtime runs on.
current() { scan || { sleep 0.1 && scan; }; }
scan() {
  local dir
  for dir in /proc/[0-9]*; do
    [ "$(readlink "$dir/exe" 2>/dev/null)" = "$runtime" ] &&
      [ "$(awk '{ print $3 }' "$dir/stat" 2>/dev/null)" != Z ] && { echo "${dir#/proc/}"; return 0; }
  done
  return 1
}
trap 'p=$(current) && kill -KILL "$p" 2>/dev/null; stop_all' EXIT
# Its first pid is written once it ignores SIGTERM, which a loaded machine
# may take seconds to come to after the runtime starts.
wait_for 60 "the hopping runtime" test -s "$hops"
show "the runtime hops from pid $(head -n1 "$hops")"

start_supervisor
reason="site-app runtime (unsanctioned)"
wait_for 20 "the first SIGTERM" log_has "terminated blocked $reason"
first=$SECONDS
deadline=$((SECONDS + 40))
until [ -e "$ended" ]; do
  [ "$SECONDS" -lt "$deadline" ] ||
    fail "the runtime still runs $((SECONDS - first))s after its first SIGTERM, $(wc -l <"$hops") pids later (now $(current || echo "between two"))"
  sleep 0.2
done
# The pass logs what it signalled once its signals are sent, so on a loaded
# machine the copy can be gone a moment before the line is written.
wait_for 10 "SIGKILL line once the runtime ended" log_has "killed blocked $reason"
show "ended $((SECONDS - first))s after its first SIGTERM, $(wc -l <"$hops") pids: $(grep -a -m1 "killed blocked $reason" "$LOG")"
echo "e2e: the hopping-runtime run passed (${SECONDS}s)"
