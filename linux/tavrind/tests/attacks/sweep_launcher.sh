# A blocked launcher's game: with /usr/bin/perl blocked, the child keeps K
# sleepers (default 3000), then starts, ROUNDS times each (default 3), a
# perl launcher of /bin/sleep named "zzplay" in each form below. How long
# the game runs on once it has started (up to 40 s: "ran on"), and for the
# subreaper that starts the game again whenever it ends, what share of 30 s
# a game ran (ONLY=respawn: that alone). Passes come 2-3 s apart: within two passes is within ~6 s.
# Run it as the attack scripts are run (../shared/attacks/run.sh), with its
# file copied into $SEC first; with and without --host-pids. Programs by
# their full paths: the sandbox's PATH may lead to root's own.
source $SEC/scene.sh
now=$(date +%s)
body=$(jq -nc --argjson t "$now" '{v:1, rules:[{pkg:"/usr/bin/perl", blocked:true}], issuedAt:$t}')
mkdir -p /var/lib/tavrin/children/$SUBJECT/clauses
jq -nc --argjson t "$now" --arg j "$body" '{issued_at:$t, json:$j}' > /var/lib/tavrin/children/$SUBJECT/clauses/6.json
K=${K:-3000}
ROUNDS=${ROUNDS:-3}
(cd /tmp && exec setsid setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups \
   /usr/bin/python3 -c "
import subprocess, time
ps = [subprocess.Popen(['/bin/sleep', '3600']) for _ in range($K)]
time.sleep(3600)") &
CH=$!
while [ "$(ps -u $DEMO_UID --no-headers | wc -l)" -lt $K ]; do sleep 1; done
echo "sleepers: $(ps -u $DEMO_UID --no-headers | wc -l) processes of the child; $(events_state)"
# The game notes its start (KIDHOME/started) as it starts: one ended within
# a moment is timed all the same.
MARK=$KIDHOME/started
GAME='open my $f, ">>", "'$MARK'"; close $f; exec {"/bin/sleep"} "zzplay", "3600"'
LEAF="echo >> $MARK; exec -a zzplay /bin/sleep 3600"
SUB='import ctypes, signal, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)'
games() { ps -u $DEMO_UID -o pid=,args= | awk '$2 == "zzplay" {print $1}' || true; }
# The child's processes before a form starts (its sleepers): what a form
# left is every other process of the child, ended by pid.
BASE=$(mktemp)
ps -u $DEMO_UID -o pid= | tr -d ' ' | sort > "$BASE"
start() { as_kid "$@" >/dev/null 2>&1 & FORM=$!; }
cleanup() {
  local i p
  for i in 1 2 3 4 5; do
    for p in $(ps -u $DEMO_UID -o pid= | tr -d ' ' | sort | comm -23 - "$BASE" || true); do
      kill -KILL "$p" 2>/dev/null || true
    done
    sleep 0.1
  done
  wait $FORM 2>/dev/null || true
}
# run LABEL CMD...: how long the game ran after it started.
run() {
  local label=$1; shift
  local out="" i t0 t
  for i in $(seq $ROUNDS); do
    sleep 2
    rm -f "$MARK"
    start "$@"
    t0=$(date +%s%N)
    while [ ! -e "$MARK" ] && [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 10000 ]; do sleep 0.05; done
    if [ ! -e "$MARK" ]; then out="$out launcher-ended-first"; cleanup; continue; fi
    t0=$(date -r "$MARK" +%s%N)
    while [ -n "$(games)" ] && [ $(( ($(date +%s%N) - t0) / 1000000000 )) -lt 40 ]; do sleep 0.1; done
    t=$(( ($(date +%s%N) - t0) / 1000000 ))
    if [ -n "$(games)" ]; then out="$out ran-on"; else out="$out ${t}ms"; fi
    cleanup
  done
  echo "  $label:$out"
}
if [ "${ONLY:-}" != respawn ]; then
run "plain" /usr/bin/perl -e "if (!fork) { $GAME } wait"
run "under a subreaper" /usr/bin/python3 -c "$SUB
subprocess.Popen(['/usr/bin/perl', '-e', '''if (!fork) { $GAME } wait'''])
time.sleep(3600)"
run "chain of 3" /usr/bin/perl -e 'if (!fork) { exec @ARGV } wait; sleep 3600' -- \
  /bin/sh -c '"$@"; :' sh /bin/sh -c '"$@"; :' sh /bin/bash -c '"$@"; :' sh \
  /bin/bash -c "$LEAF"
run "double fork" /usr/bin/perl -e "if (!fork) { if (!fork) { $GAME } exit } wait; sleep 3600"
run "hands the game on when told to end" /usr/bin/perl -e "\$SIG{TERM} = sub { \$go = 1 }; sleep 1 until \$go; if (!fork) { $GAME } exit"
run "exits at once" /usr/bin/perl -e "if (!fork) { $GAME } exit"
fi
# The respawning subreaper: the share of 30 s some game ran.
respawn() {
  local n=0 alive=0 i
  sleep 2
  start /usr/bin/perl -e 'if (!fork) { exec @ARGV } wait; sleep 3600' -- /usr/bin/python3 -c "$SUB
signal.signal(signal.SIGTERM, signal.SIG_IGN)
while True:
    subprocess.call(['/bin/bash', '-c', '$LEAF'], preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))"
  for i in $(seq 200); do if [ -n "$(games)" ]; then break; fi; sleep 0.05; done
  for i in $(seq 300); do n=$((n + 1)); if [ -n "$(games)" ]; then alive=$((alive + 1)); fi; sleep 0.1; done
  echo "  respawning subreaper: a game ran $((alive * 100 / n))% of 30 s; $(if [ -n "$(games)" ]; then echo 'one runs at the end'; else echo 'none at the end'; fi)"
  cleanup
}
for i in $(seq $ROUNDS); do respawn; done
echo "lines: $(grep -ac 'terminated blocked' "$LOG") terminated, $(grep -ac 'killed blocked' "$LOG") killed; passes: $(grep -ac 'per-app rule' "$LOG") lines"
grep -a 'killed blocked' "$LOG" | sed 's/(pid [0-9]*)//' | sort | uniq -c | head -5 || true
kill -- -"$CH" 2>/dev/null || true
