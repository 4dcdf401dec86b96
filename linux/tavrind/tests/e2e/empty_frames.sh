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
grant_of_two_minutes 30 60
[ "$(ends)" = 1 ] || fail "the daemon ended $(ends) times: $(grep -a '^supervisor: ' "$LOG" | paste -sd' ')"
echo "e2e: the empty-frames run passed (${SECONDS}s)"
