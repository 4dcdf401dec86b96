# The sweep keeps its cadence whatever the child runs: the child keeps a
# 12-deep chain of processes, each with megabytes of command line, and 400
# sleepers under it, while it has a learning site (so every one of its
# processes is swept). Each pass takes at most 3 s, the child (one minute
# a day) is locked on time, and a browser runtime at the bottom of the chain
# is still ended. Runs inside scripts/sandbox.sh (see run.sh).
. "$E2E_SCENE"

learning_site_limits 1

# chain.sh DEPTH SLEEPERS PAD...: each level starts the next with the same
# words; the last starts the sleepers and a program named like a browser.
cat >"$SANDBOX/chain.sh" <<'SH'
depth=$1 sleepers=$2
shift 2
if [ "$depth" -gt 1 ]; then
  bash "$0" $((depth - 1)) "$sleepers" "$@" &
else
  for _ in $(seq "$sleepers"); do sleep 600 & done
  "$(dirname "$0")/rt/chromium" 600 &
fi
wait
SH
mkdir -p "$SANDBOX/rt"
cp /usr/bin/sleep "$SANDBOX/rt/chromium"
chmod 755 "$SANDBOX/chain.sh" "$SANDBOX/rt" "$SANDBOX/rt/chromium"

step "the child's chain: 12 deep, 1.7 MB of command line each, 400 sleepers"
pad=$(head -c 120000 /dev/zero | tr '\0' p)
words=()
for _ in $(seq 14); do words+=("$pad"); done
setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups env -i PATH=/usr/bin:/bin \
  bash "$SANDBOX/chain.sh" 12 400 "${words[@]}" 2>"$SANDBOX/chain.err" &
child_procs() { ps -u "$DEMO_UID" -o comm= | grep -c "^$1\$" || true; }
chain_up() { [ "$(child_procs bash)" -ge 12 ] && [ "$(child_procs sleep)" -ge 400 ]; }
wait_for 60 "the chain and its sleepers" chain_up
show "$(child_procs bash) shells, $(child_procs sleep) sleepers, $(child_procs chromium) browser runtime"
stop_chain() { ps -u "$DEMO_UID" -o pid= | xargs -r kill 2>/dev/null || true; }
trap 'stop_chain; stop_all' EXIT

start_supervisor
wait_for 30 "the first state file" test -s "$STATE"

step "passes over the chain"
# Every 0.2 s, as lightly as it can be done: the time, when the state file
# was last written (each pass rewrites it) and the freeze file.
samples="$SANDBOX/samples"
(
  trap - ERR
  set +e
  while :; do
    IFS= read -r frozen <"$FREEZE"
    echo "$EPOCHREALTIME $(stat -c %.9Y "$STATE") $frozen"
    sleep 0.2
  done
) >"$samples" &
sampler=$!
read -r at0 left0 locked0 < <(jq -r '"\(.at) \(.timeLeft.effective_seconds) \(.timeLeft.locked)"' "$STATE")
[ "$locked0" = false ] || fail "the child is locked already"
show "pass at $at0: ${left0}s left"
wait_for 30 "the browser runtime ended" log_has "terminated blocked site-app runtime (unsanctioned) (pid"
show "$(grep -a -m1 'terminated blocked' "$LOG")"
wait_for $((left0 + 30)) "lock at the limit" grep -q '^1$' "$FREEZE"
sleep 3
kill "$sampler"

# Each pass once: the time between two, from the state file's write times.
gap=$(awk -v t0="$at0" '$2 >= t0 && !seen[$2]++ { if (last != "") { g = $2 - last; if (g > max) max = g } last = $2 }
                        END { printf "%.2f", max }' "$samples")
count=$(awk -v t0="$at0" '$2 >= t0 && !seen[$2]++' "$samples" | wc -l)
# Two passes are one 2-second nap apart: what is more is the pass itself.
longest=$(awk -v g="$gap" 'BEGIN { printf "%.2f", g - 2 }')
show "$count passes, the longest time between two ${gap}s: the longest pass took ${longest}s"
awk -v p="$longest" 'BEGIN { exit !(p <= 3.0) }' || fail "a pass took ${longest}s"
chain_up || fail "the chain did not stay up"

locked_at=$(awk '$3 == 1 { printf "%d", $1; exit }' "$samples")
due=$((at0 + left0))
show "time ran out at $due; the child was frozen at $locked_at"
[ "$locked_at" -ge $((due - 2)) ] && [ "$locked_at" -le $((due + 4)) ] || fail "frozen at $locked_at, due at $due"
echo "e2e: the sweep-stall run passed (${SECONDS}s)"
