# The daemon's life with a guardian, end to end: unpaired start, pairing by
# invite, the restart, statuses, the child's ask granted and kept through a
# stop and a crash, a clause, a usage sync, the release and the unpaired
# start after it. Runs inside scripts/sandbox.sh (see run.sh); each step
# waits for what it must see.
. "$E2E_SCENE"

make_leaf
start_tls_relay good
URL="wss://127.0.0.1:$good_PORT/"
export TAVRIN_PAIR_RELAYS="$URL"
start_guardian "wss://localhost:$good_PORT/"
watch_signals
# An invite pairs a computer with one child: the second child's limits file
# comes back, with a subject of its own, once the pairing is made.
second=$(ls /etc/tavrin/limits.d/*.json | grep -v "/$DEMO_USER.json\$" | head -n1)
[ -n "$second" ] || fail "the sandbox made one child, not two"
mv "$second" "$SANDBOX/second-child.json"
start_supervisor

pair_by_invite "[\"$URL\"]"
SECOND_SUBJECT=$(openssl rand -hex 32)
jq --arg s "$SECOND_SUBJECT" '. + {subject: $s}' "$SANDBOX/second-child.json" >"$second"

step "a status per child at the guardian"
for s in "$SUBJECT" "$SECOND_SUBJECT"; do
  wait_for 40 "status for ${s:0:8}" inbox_has ".kind == 31114 and (.content | fromjson | .subject) == \"$s\""
  status=$(inbox ".kind == 31114 and (.content | fromjson | .subject) == \"$s\"" | head -n1)
  [ "$(jq -r .author <<<"$status")" = "$DEVICE" ] || fail "the status is not from the device"
  show "status: $(jq -c '.content | fromjson | {subject: .subject[0:8], effectiveSecs, locked, source}' <<<"$status")"
done

step "the child asks for two more minutes over the bus"
wait_for 10 "view" view_is '.locked == false'
before=$(time_left)
req=$(as_child SubmitRequest ss time.extend '{"minutesRequested":2,"limitHit":"budget"}')
[[ $req =~ ^[0-9a-f]{64}$ ]] || fail "SubmitRequest answered $req"
wait_for 30 "request at the guardian" inbox_has ".kind == 31111 and (.content | fromjson | .reqId) == \"$req\""
request=$(inbox ".kind == 31111 and (.content | fromjson | .reqId) == \"$req\"" | jq -c '.content | fromjson')
show "request at the guardian: $(jq -c '{op, reqId: .reqId[0:8], subject: .subject[0:8], params}' <<<"$request")"
[ "$(jq -r .machine <<<"$request")" = "$DEVICE" ] || fail "the request names another machine"

step "the guardian grants it"
now=$(date +%s)
guardian_send 31112 "$(jq -c --argjson now "$now" \
  '{v: 1, op: .op, reqId: .reqId, nonce: .nonce, decision: "allow", ts: $now, exp: ($now + 600),
    params: {minutesGranted: 2, limitHit: "budget"}}' <<<"$request")"
# One signal per step: pending, enacting, enacted. Each shows the record as
# the signal task reads it, so an enactment as quick as this one may show
# "enacted" already on the enacting step's signal.
signal_states() { grep -a "RequestUpdated ('$req'" "$SIGNALS" | grep -o '"state":"[a-z]*"' | cut -d'"' -f4 | paste -sd' '; }
three_signals() { [ "$(signal_states | wc -w)" -ge 3 ]; }
wait_for 30 "RequestUpdated for enacting and enacted" three_signals
[[ $(signal_states) =~ ^pending\ (enacting|enacted)\ enacted$ ]] || fail "RequestUpdated states: $(signal_states)"
show "RequestUpdated: $(signal_states)"
wait_for 15 "TimeLeft up by the grant" view_is '.extension_seconds == 120'
after=$(time_left)
show "TimeLeft before: $(jq -c '{effective_seconds, extension_seconds}' <<<"$before")"
show "TimeLeft after:  $(jq -c '{effective_seconds, extension_seconds}' <<<"$after")"
gain=$(( $(jq .effective_seconds <<<"$after") - $(jq .effective_seconds <<<"$before") ))
[ "$gain" -gt 60 ] && [ "$gain" -le 120 ] || fail "TimeLeft rose by $gain s for a grant of 120 s"
wait_for 30 "audit at the guardian" inbox_has '.kind == 31000 and ([.tags[][]] | index("enacted"))'
show "audit: $(inbox '.kind == 31000' | head -n1 | jq -c .tags)"

step "the granted time outlives a stop and a crash"
for sig in TERM KILL; do
  pid=$(cat "$SANDBOX/tavrind.pid")
  starts=$(log_count '^tavrind: starting')
  kill -"$sig" "$pid"
  restarted() { [ "$(log_count '^tavrind: starting')" -gt "$starts" ] && [ "$(cat "$SANDBOX/tavrind.pid")" != "$pid" ]; }
  wait_for 20 "a new daemon after SIG$sig" restarted
  wait_for 20 "the grant in TimeLeft after SIG$sig" view_is '.extension_seconds == 120'
  show "after SIG$sig: $(time_left | jq -c '{effective_seconds, extension_seconds}')"
done

step "a budget clause from the guardian"
now=$(date +%s)
guardian_send 31113 "$(jq -nc --arg s "$SUBJECT" --argjson now "$now" \
  '{v: 1, kind: "budget", subject: $s, issuedAt: $now, body: {v: 1, tz: "UTC", dailyMinutes: 20, issuedAt: $now}}')"
wait_for 30 "the clause in the view" view_is '.budget_day_seconds > 900'
show "TimeLeft: $(time_left | jq -c '{effective_seconds, budget_day_seconds}')"
wait_for 30 "a status with source guardian" \
  inbox_has '.kind == 31114 and (.content | fromjson | .source) == "guardian"'
show "status: $(inbox '.kind == 31114 and (.content | fromjson | .source) == "guardian"' | head -n1 |
  jq -c '.content | fromjson | {effectiveSecs, source}')"

step "a usage sync: ten minutes spent elsewhere today"
before=$(time_left | jq .effective_seconds)
now=$(date +%s)
guardian_send 31115 "$(jq -nc --arg s "$SUBJECT" --argjson now "$now" --arg day "$(date -u +%F)" \
  '{v: 1, subject: $s, ts: $now, dayKey: $day, spentElsewhereTodaySecs: 600}')"
wait_for 30 "TimeLeft lowered by the sync" view_is ".effective_seconds < $before - 500"
show "TimeLeft: $before s before, $(time_left | jq .effective_seconds) s after"

step "the guardian releases the device"
mark=$(wc -l <"$LOG")
guardian_send 31116 "$(jq -nc --arg m "$DEVICE" --argjson now "$(date +%s)" '{v: 1, machine: $m, issuedAt: $now}')"
wait_for 30 "release line" log_has '^tavrind: guardian RELEASE applied — this device is no longer managed; restarting unpaired$'
wait_for 10 "exit status 0" log_has '^supervisor: tavrind exited with status 0$'
unpaired_again() { [ "$(log_count '^tavrind: not paired')" -ge 2 ]; }
wait_for 20 "unpaired start after the release" unpaired_again
[ ! -e /var/lib/tavrin/pairing.json ] || fail "the pairing file outlived the release"
sed -n "$((mark + 1)),\$p" "$LOG" | grep -a -e RELEASE -e '^supervisor' -e 'not paired' | sed 's/^/   /'

step "the order of the daemon's lines"
n=1
for re in '^tavrind: not paired' 'pinned guardian' '^supervisor: tavrind exited with status 143$' \
  '^tavrind: starting' '^tavrind: paired — ' '^tavrind: guardian RELEASE applied' \
  '^supervisor: tavrind exited with status 0$' '^tavrind: starting' '^tavrind: not paired'; do
  at=$(log_line_no "$re" "$n")
  [ -n "$at" ] || fail "no line matching '$re' after line $n"
  n=$((at + 1))
done
grep -aq 'systemctl try-restart tavrind.service' "$FAKE_LOG" || fail "systemctl try-restart was not run"
show "in order: unpaired, pinned, restart, paired, release, exit 0, unpaired"
echo "e2e: the story passed (${SECONDS}s)"
