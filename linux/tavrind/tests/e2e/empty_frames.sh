# A broken relay listed first, for pairing and for the guardian's messages,
# that answers every message with an empty text frame (and then EOSE): the
# daemon pairs, stays up and acts on a grant through the good relay. Runs
# inside scripts/sandbox.sh (see run.sh).
. "$E2E_SCENE"

make_leaf
start_tls_relay good
start_tls_relay empty --empty
GOOD="wss://127.0.0.1:$good_PORT/"
EMPTY="wss://127.0.0.1:$empty_PORT/"
export TAVRIN_PAIR_RELAYS="$EMPTY,$GOOD"
start_guardian "wss://localhost:$good_PORT/"
start_supervisor

pair_by_invite "[\"$EMPTY\", \"$GOOD\"]"
ends() { log_count '^supervisor: tavrind exited'; }
[ "$(ends)" = 1 ] || fail "the daemon ended $(ends) times up to the pairing"

step "the broken relay is asked, and the daemon stays up"
answered() { [ "$(grep -c '^empty$' "$SANDBOX/empty.err")" -ge "$1" ]; }
before=$(grep -c '^empty$' "$SANDBOX/empty.err" || true)
wait_for 60 "more empty frames from the broken relay" answered $((before + 4))
show "$(grep -c '^empty$' "$SANDBOX/empty.err") empty frames sent"
[ "$(ends)" = 1 ] || fail "the daemon ended $(ends) times: $(grep -a '^supervisor: ' "$LOG" | paste -sd' ')"

step "a grant arrives through the good relay"
wait_for 10 "view" view_is '.locked == false'
req=$(as_child SubmitRequest ss time.extend '{"minutesRequested":2,"limitHit":"budget"}')
[[ $req =~ ^[0-9a-f]{64}$ ]] || fail "SubmitRequest answered $req"
wait_for 30 "request at the guardian" inbox_has ".kind == 31111 and (.content | fromjson | .reqId) == \"$req\""
request=$(inbox ".kind == 31111 and (.content | fromjson | .reqId) == \"$req\"" | jq -c '.content | fromjson')
now=$(date +%s)
sent=$SECONDS
guardian_send 31112 "$(jq -c --argjson now "$now" \
  '{v: 1, op: .op, reqId: .reqId, nonce: .nonce, decision: "allow", ts: $now, exp: ($now + 600),
    params: {minutesGranted: 2, limitHit: "budget"}}' <<<"$request")"
wait_for 60 "TimeLeft up by the grant" view_is '.extension_seconds == 120'
show "the grant acted after $((SECONDS - sent))s: $(time_left | jq -c '{effective_seconds, extension_seconds}')"
[ "$(ends)" = 1 ] || fail "the daemon ended $(ends) times: $(grep -a '^supervisor: ' "$LOG" | paste -sd' ')"
echo "e2e: the empty-frames run passed (${SECONDS}s)"
