# The sweep keeps its cadence whatever the child runs: the child keeps a
# 12-deep chain of processes, each with megabytes of command line, and 400
# sleepers under it, while it has a learning site (so every one of its
# processes is swept). Passes stay within 3 s, the child (one minute a day)
# is locked on time, and a browser runtime at the bottom of the chain is
# still ended. Runs inside scripts/sandbox.sh (see run.sh).
. "$E2E_SCENE"

cat >"$LIMITS" <<JSON
{
  "limits": {"tz": "UTC", "wake": "00:00", "bedtime": "23:59", "dailyMinutes": 1},
  "learning": {"v": 1, "issuedAt": 1,
               "apps": [{"id": "math", "label": "Math", "kind": "site", "domains": ["khan.org"], "url": "https://khan.org/"}]}
}
JSON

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
  bash "$SANDBOX/chain.sh" 12 400 "${words[@]}" &
child_procs() { ps -u "$DEMO_UID" -o comm= | grep -c "^$1\$" || true; }
wait_for 60 "the chain and its sleepers" test "$(child_procs sleep)" -ge 400
show "$(child_procs bash) shells, $(child_procs sleep) sleepers, $(child_procs chromium) browser runtime"
stop_chain() { ps -u "$DEMO_UID" -o pid= | xargs -r kill 2>/dev/null || true; }
trap 'stop_chain; stop_all' EXIT

start_supervisor
wait_for 30 "the first state file" test -s "$STATE"

step "passes over the chain"
samples="$SANDBOX/samples"
(
  while :; do
    printf '%s %s %s\n' "$(date +%s.%N)" "$(cat "$FREEZE")" \
      "$(jq -c '[.at, .timeLeft.used_today_seconds, .timeLeft.effective_seconds, .timeLeft.locked]' "$STATE" 2>/dev/null)"
    sleep 0.2
  done
) >"$samples" &
sampler=$!
wait_for 20 "a sample" grep -q '\[' "$samples"
first=$(grep '\[' "$samples" | tail -n1)
read -r _ _ json <<<"$first"
at0=$(jq '.[0]' <<<"$json") left0=$(jq '.[2]' <<<"$json")
[ "$(jq '.[3]' <<<"$json")" = false ] || fail "the child is locked already: $first"
show "pass at $at0: ${left0}s left"
wait_for 30 "the browser runtime ended" log_has "terminated blocked site-app runtime (unsanctioned) (pid"
show "$(grep -a -m1 'terminated blocked' "$LOG")"
wait_for $((left0 + 30)) "lock at the limit" grep -q '^1$' "$FREEZE"
sleep 3
kill "$sampler"

passes=$(awk '$3 != "" && !seen[$3]++ { print $1, $2, $3 }' "$samples" | tr -d '[]' | tr ',' ' ')
gap=$(awk -v t0="$at0" '$3 >= t0 { if (last != "") { g = $1 - last; if (g > max) max = g } last = $1 } END { printf "%.1f", max }' <<<"$passes")
count=$(awk -v t0="$at0" '$3 >= t0' <<<"$passes" | wc -l)
show "$count passes, the longest gap between two ${gap}s"
awk -v g="$gap" 'BEGIN { exit !(g <= 3.0) }' || fail "a gap of ${gap}s between passes"
[ "$(child_procs bash)" -ge 12 ] && [ "$(child_procs sleep)" -ge 400 ] || fail "the chain did not stay up"

locked_at=$(awk -v t0="$at0" '$3 >= t0 && $6 == "true" { print $3; exit }' <<<"$passes")
[ -n "$locked_at" ] || fail "no pass reported the lock"
due=$((at0 + left0))
show "time ran out at $due; the pass at $locked_at locked the child"
[ "$locked_at" -ge $((due - 2)) ] && [ "$locked_at" -le $((due + 4)) ] || fail "locked at $locked_at, due at $due"
echo "e2e: the sweep-stall run passed (${SECONDS}s)"
