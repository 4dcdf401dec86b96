# Four relays listed first that answer each REQ and EVENT with endless
# frames that give the exchange nothing (1 MiB notices, binary frames,
# events for another subscription, events of another kind), sent as fast
# as they are read: the daemon pairs, stays up and acts on a grant through
# the good relay; its CPU and memory meanwhile are shown. Runs inside
# scripts/sandbox.sh (see run.sh).
. "$E2E_SCENE"

make_leaf
start_tls_relay good
chatters=()
for kind in notice binary other nomatch; do
  start_tls_relay "$kind" --chatter "$kind"
  port_var="${kind}_PORT"
  chatters+=("wss://127.0.0.1:${!port_var}/")
done
GOOD="wss://127.0.0.1:$good_PORT/"
export TAVRIN_PAIR_RELAYS="$(IFS=,; echo "${chatters[*]}"),$GOOD"
start_guardian "wss://localhost:$good_PORT/"
start_supervisor

pair_by_invite "$(printf '%s\n' "${chatters[@]}" "$GOOD" | jq -R . | jq -sc .)"
ends() { log_count '^supervisor: tavrind exited'; }
[ "$(ends)" = 1 ] || fail "the daemon ended $(ends) times up to the pairing"

daemon_pid=$(cat "$SANDBOX/tavrind.pid")
cpu_ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$daemon_pid/status"; }
answers() { cat "$SANDBOX"/{notice,binary,other,nomatch}.err | grep -c '^chatter '; }

step "the chattering relays are asked, and the daemon stays up"
ticks=$(cpu_ticks) from=$SECONDS before=$(answers || true)
answered() { [ "$(answers)" -ge "$1" ]; }
wait_for 150 "24 more exchanges with the chattering relays" answered $((before + 24))
show "$(( $(answers) - before )) exchanges in $((SECONDS - from))s cost the daemon" \
  "$(( ($(cpu_ticks) - ticks) * 1000 / ($(getconf CLK_TCK) * (SECONDS - from + 1)) ))‰ of a core; RSS $(rss_kb) kB"
show "frames sent to each exchange: $(grep -h '^chatter ' "$SANDBOX"/{notice,binary,other,nomatch}.err | cut -d' ' -f2 | paste -sd' ')"
[ "$(ends)" = 1 ] || fail "the daemon ended $(ends) times: $(grep -a '^supervisor: ' "$LOG" | paste -sd' ')"

step "a grant arrives through the good relay"
grant_of_two_minutes 60 90
show "RSS $(rss_kb) kB"
[ "$(ends)" = 1 ] || fail "the daemon ended $(ends) times: $(grep -a '^supervisor: ' "$LOG" | paste -sd' ')"
echo "e2e: the chattering relays run passed (${SECONDS}s)"
