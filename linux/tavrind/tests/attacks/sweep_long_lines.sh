# Long command lines under a "cmdline:" rule: N2 python3 sleepers with
# 2 MiB lines and N1 with 1 MiB (defaults 20 and 40), none holding a
# needle, run by OWNER (child, the default, or hostile: another account),
# beside the child's own program whose line (longline.py, PR_SET_MM_MAP:
# 40 MiB) holds a blocked needle at 33 MiB. How many sleepers are ended
# within WAIT s (default 20; must be 0), and how long the deep needle's
# program lives (must be ended, within a few passes). Run it as the attack
# scripts are run (../shared/attacks/run.sh), with this file and
# longline.py copied into $SEC first.
source $SEC/scene.sh
now=$(date +%s)
body=$(jq -nc --argjson t "$now" '{v:1, rules:[{pkg:"cmdline:zz-nobody-zz", blocked:true},{pkg:"cmdline:zz-deep-game-zz", blocked:true}], issuedAt:$t}')
mkdir -p /var/lib/tavrin/children/$SUBJECT/clauses
jq -nc --argjson t "$now" --arg j "$body" '{issued_at:$t, json:$j}' > /var/lib/tavrin/children/$SUBJECT/clauses/6.json
N2=${N2:-20}; N1=${N1:-40}; WAIT=${WAIT:-20}
case ${OWNER:-child} in child) RUN_UID=$DEMO_UID ;; hostile) RUN_UID=$HOSTILE_UID ;; esac
cp $SEC/longline.py $SANDBOX/longline.py; chmod 644 $SANDBOX/longline.py
sleeper() {  # MiB
  ( cd /tmp && ulimit -s 65536 && exec setpriv --reuid="$RUN_UID" --regid="$RUN_UID" --clear-groups /usr/bin/python3 -c 'import time; time.sleep(600)' \
      $(python3 -c "print(' '.join(['p' * 131000] * ($1 * 8)))") ) >/dev/null 2>&1 &
  echo $!
}
sleep 3
pids=()
for i in $(seq $N2); do pids+=($(sleeper 2)); done
for i in $(seq $N1); do pids+=($(sleeper 1)); done
sleep 2
echo "sleepers of uid $RUN_UID: ${#pids[@]}, lines $(for p in ${pids[@]:0:1} ${pids[@]: -1}; do wc -c < /proc/$p/cmdline; done | tr "\n" " ")bytes"
t0=$(date +%s%N)
setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups /usr/bin/python3 $SANDBOX/longline.py 40 $((33 << 20)) zz-deep-game-zz > /dev/null &
G=$!
ended_at=""
while [ $(( ($(date +%s%N) - t0) / 1000000000 )) -lt $WAIT ]; do
  if [ -z "$ended_at" ] && ! kill -0 $G 2>/dev/null; then ended_at=$(( ($(date +%s%N) - t0) / 1000000 )); fi
  sleep 0.2
done
alive=0; for p in "${pids[@]}"; do kill -0 $p 2>/dev/null && alive=$((alive + 1)); done
echo "sleepers alive after $WAIT s: $alive of ${#pids[@]}"
echo "the child's 40 MiB line, needle at 33 MiB: $([ -n "$ended_at" ] && echo "ended after $ended_at ms" || echo "still alive after $WAIT s")"
echo "terminations logged: $(grep -ac 'terminated blocked\|killed blocked' "$LOG"); naming zz-nobody-zz: $(grep -ac 'zz-nobody-zz' "$LOG")"
grep -a 'terminated blocked\|killed blocked' "$LOG" | head -5
kill $G "${pids[@]}" 2>/dev/null || true
