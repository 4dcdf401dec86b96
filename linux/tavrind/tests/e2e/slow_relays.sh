# Enforcement is not held by the relays: the pairing names a relay that
# accepts connections and never answers, a good relay and a relay that
# answers every message a second late. Passes keep their 2-s cadence, the
# child (one minute a day) is locked on time with no awake second lost, and
# the guardian's messages still arrive through the good relay. Runs inside
# scripts/sandbox.sh (see run.sh).
. "$E2E_SCENE"

make_leaf
start_tls_relay good
start_tls_relay slow --delay-ms 1000
start_relay stall --stall
GOOD="wss://127.0.0.1:$good_PORT/"
export TAVRIN_PAIR_RELAYS="$GOOD"
start_guardian "wss://localhost:$good_PORT/"
start_supervisor

pair_by_invite "[\"wss://127.0.0.1:$stall_PORT/\", \"$GOOD\", \"wss://127.0.0.1:$slow_PORT/\"]"
jq -e --argjson n 3 '.relays | length == $n' /var/lib/tavrin/pairing.json >/dev/null ||
  fail "the pairing does not hold the three relays"

step "passes while the guardian's relays hang"
# A sample every half second: wall time, the freeze file, and the state
# file's pass time, used seconds, time left and lock.
samples="$SANDBOX/samples"
(
  while :; do
    printf '%s %s %s\n' "$(date +%s.%N)" "$(cat "$FREEZE")" \
      "$(jq -c '[.at, .timeLeft.used_today_seconds, .timeLeft.effective_seconds, .timeLeft.locked]' "$STATE" 2>/dev/null)"
    sleep 0.5
  done
) >"$samples" &
sampler=$!
sleep 3  # past the state file of the daemon before the restart
first=$(tail -n1 "$samples")
read -r _ _ json <<<"$first"
at0=$(jq '.[0]' <<<"$json") used0=$(jq '.[1]' <<<"$json") left0=$(jq '.[2]' <<<"$json")
[ "$(jq '.[3]' <<<"$json")" = false ] || fail "the child is locked already: $first"
stalled0=$(grep -c accepted "$SANDBOX/stall.err" || true)
late0=$(grep -c connection "$SANDBOX/slow.err" || true)
show "pass at $at0: ${used0}s used, ${left0}s left"
wait_for $((left0 + 30)) "lock at the limit" grep -q '^1$' "$FREEZE"
sleep 3
kill "$sampler"
stalled=$(( $(grep -c accepted "$SANDBOX/stall.err" || true) - stalled0 ))
late=$(( $(grep -c connection "$SANDBOX/slow.err" || true) - late0 ))

# The passes seen, each with the wall time it was first seen.
passes=$(awk '$3 != "" && !seen[$3]++ { print $1, $2, $3 }' "$samples" | tr -d '[]' | tr ',' ' ')
gap=$(awk -v t0="$at0" '$3 >= t0 { if (last != "") { g = $1 - last; if (g > max) max = g } last = $1 } END { printf "%.1f", max }' <<<"$passes")
count=$(awk -v t0="$at0" '$3 >= t0' <<<"$passes" | wc -l)
show "$count passes, the longest gap between two ${gap}s; the hung relay took $stalled connections meanwhile, the late one $late"
awk -v g="$gap" 'BEGIN { exit !(g <= 6.0) }' || fail "a gap of ${gap}s between passes"
[ "$stalled" -ge 2 ] && [ "$late" -ge 2 ] || fail "the hung relay was asked $stalled times, the late one $late"

locked_at=$(awk -v t0="$at0" '$3 >= t0 && $6 == "true" { print $3; exit }' <<<"$passes")
[ -n "$locked_at" ] || fail "no pass reported the lock"
due=$((at0 + left0))
show "time ran out at $due; the pass at $locked_at locked the child"
[ "$locked_at" -ge $((due - 2)) ] && [ "$locked_at" -le $((due + 6)) ] || fail "locked at $locked_at, due at $due"
last_open=$(awk -v t0="$at0" '$3 >= t0 && $6 == "false" { l = $3 " " $4 } END { print l }' <<<"$passes")
read -r at1 used1 <<<"$last_open"
show "from $at0 to $at1: $((at1 - at0))s awake, $((used1 - used0))s charged"
[ "$((used1 - used0))" -ge "$((at1 - at0 - 1))" ] || fail "awake seconds were lost: $((used1 - used0)) of $((at1 - at0))"

step "the guardian is still heard through the good relay"
inbox_has '.kind == 31114' || fail "no status reached the guardian while the relays hung"
show "statuses at the guardian: $(inbox '.kind == 31114' | jq -c '.content | fromjson | {effectiveSecs, locked}' | paste -sd' ')"
now=$(date +%s)
sent=$SECONDS
guardian_send 31113 "$(jq -nc --arg s "$SUBJECT" --argjson now "$now" \
  '{v: 1, kind: "budget", subject: $s, issuedAt: $now, body: {v: 1, tz: "UTC", dailyMinutes: 30, issuedAt: $now}}')"
wait_for 150 "unlock by the guardian's clause" view_is '.locked == false and .budget_day_seconds > 60'
wait_for 10 "thaw" grep -q '^0$' "$FREEZE"
show "a budget of 30 minutes arrived after $((SECONDS - sent))s: $(time_left | jq -c '{effective_seconds, locked}')"
echo "e2e: the slow-relays run passed (${SECONDS}s)"
