# The end-to-end scene inside scripts/sandbox.sh, sourced by each scenario:
# TLS for the loopback relays from the build's test CA, the relays, the
# guardian's phone (core/tavrin-sys/tests/relay-peer/guardian.mjs), a
# supervisor that restarts the daemon whenever it ends, and the checks.
#
# From run.sh: E2E_DAEMON (tavrind-e2e), E2E_CA_DIR (ca.pem, ca.key),
# E2E_PEER_DIR (the relay peer with its node_modules).
set -euo pipefail

LOG="$SANDBOX/tavrind.log"
GUARDIAN_INBOX="$SANDBOX/guardian.jsonl"
SIGNALS="$SANDBOX/signals.log"
FREEZE="/sys/fs/cgroup/user.slice/user-$DEMO_UID.slice/cgroup.freeze"
STATE="/run/tavrin/state/$DEMO_USER.json"
LIMITS="/etc/tavrin/limits.d/$DEMO_USER.json"
export NODE_EXTRA_CA_CERTS="$E2E_CA_DIR/ca.pem"
: > "$LOG"
: > "$GUARDIAN_INBOX"

step() { echo "== [${SECONDS}s] $*"; }
show() { echo "   $*"; }

fail() {
  echo "e2e: FAILED: $*" >&2
  {
    echo "--- daemon log"; cat "$LOG"
    echo "--- fakes"; cat "$FAKE_LOG"
    echo "--- guardian inbox"; cut -c1-400 "$GUARDIAN_INBOX"
    echo "--- signals"; grep -a RequestUpdated "$SIGNALS" 2>/dev/null || true
    for f in "$SANDBOX"/*.err; do [ -s "$f" ] && { echo "--- $f"; tail -5 "$f"; }; done
  } >&2
  exit 1
}
set -E
trap 'fail "line $LINENO of $(basename "${BASH_SOURCE[0]}"): $BASH_COMMAND"' ERR

# wait_for SECONDS WHAT COMMAND...: polls the command every quarter second.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what within ${limit}s"
    sleep 0.25
  done
}

log_has() { grep -aq -- "$1" "$LOG"; }
log_count() { grep -ac -- "$1" "$LOG" || true; }
# The number of the first log line from line $2 on that matches $1.
log_line_no() { awk -v from="$2" -v re="$1" 'NR >= from && $0 ~ re { print NR; exit }' "$LOG"; }

# TLS for the relays: a fresh leaf from the build's CA for 127.0.0.1 and
# localhost.
make_leaf() {
  local d="$SANDBOX/tls"
  mkdir -p "$d"
  if ! openssl x509 -checkend 3600 -noout -in "$E2E_CA_DIR/ca.pem" >/dev/null; then
    fail "the test CA in $E2E_CA_DIR has expired: delete that directory and rebuild tavrind-e2e"
  fi
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$d/leaf.key" -out "$d/leaf.csr" \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext extendedKeyUsage=serverAuth \
    2>/dev/null
  openssl x509 -req -in "$d/leaf.csr" -CA "$E2E_CA_DIR/ca.pem" -CAkey "$E2E_CA_DIR/ca.key" -CAcreateserial \
    -CAserial "$d/ca.srl" -copy_extensions copy -days 1 -out "$d/leaf.pem" 2>/dev/null
}

# start_relay NAME [relay.mjs options]: starts a loopback relay and sets
# NAME_PORT to its port.
start_relay() {
  local name=$1
  shift
  node "$E2E_PEER_DIR/relay.mjs" --host 127.0.0.1 --port 0 "$@" >"$SANDBOX/$name.port" 2>"$SANDBOX/$name.err" &
  wait_for 20 "port from the $name relay" grep -q . "$SANDBOX/$name.port"
  printf -v "${name}_PORT" '%s' "$(head -n1 "$SANDBOX/$name.port")"
}
start_tls_relay() {
  local name=$1
  shift
  start_relay "$name" --cert "$SANDBOX/tls/leaf.pem" --key "$SANDBOX/tls/leaf.key" "$@"
}

# The guardian: a fresh key, its inbox filled by a listener on one relay.
guardian() { node "$E2E_PEER_DIR/guardian.mjs" "$@"; }
start_guardian() {
  GUARDIAN_URL=$1
  GSEC=$(openssl rand -hex 32)
  GPUB=$(guardian pubkey "$GSEC")
  guardian listen "$GUARDIAN_URL" "$GSEC" >>"$GUARDIAN_INBOX" 2>"$SANDBOX/guardian.err" &
}
# guardian_send KIND CONTENT: one signed, sealed and wrapped message to the device.
guardian_send() { guardian send "$GUARDIAN_URL" "$GSEC" "$DEVICE" "$1" "$2" >/dev/null; }
# inbox JQ-FILTER: the inner events the guardian received that pass the filter.
# A line still being written is skipped.
inbox() { jq -c -R "fromjson? | select($1)" "$GUARDIAN_INBOX"; }
inbox_has() { [ -n "$(inbox "$1")" ]; }

# The daemon, restarted by a supervisor whenever it ends, as a service
# manager would; each end is logged with its status.
start_supervisor() {
  (
    while [ ! -e "$SANDBOX/stop" ]; do
      TAVRIN_ENFORCE=enforce TAVRIN_LOCK_BIN="$SANDBOX/bin/fake-lock" "$E2E_DAEMON" >>"$LOG" 2>&1 &
      echo $! >"$SANDBOX/tavrind.pid"
      status=0
      wait $! || status=$?
      echo "supervisor: tavrind exited with status $status" >>"$LOG"
      sleep 0.3
    done
  ) &
  SUPERVISOR=$!
}
stop_all() {
  touch "$SANDBOX/stop"
  [ -s "$SANDBOX/tavrind.pid" ] && kill "$(cat "$SANDBOX/tavrind.pid")" 2>/dev/null || true
  wait "${SUPERVISOR:-}" 2>/dev/null || true
}
trap stop_all EXIT

cat >"$SANDBOX/bin/fake-lock" <<EOF
#!/bin/sh
echo "lock panel started" >> "$FAKE_LOG"
exec sleep 600
EOF
chmod 755 "$SANDBOX/bin/fake-lock"

# The request-update signals, as a bus client sees them.
watch_signals() {
  gdbus monitor --system --dest org.quorvel.tavrind >"$SIGNALS" 2>&1 &
}

# As the child, over the system bus: the reply's one value.
as_child() {
  local method=$1
  shift
  setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups \
    busctl --system --json=short call org.quorvel.tavrind /org/quorvel/tavrind org.quorvel.Tavrin1 "$method" "$@" |
    jq -r '.data[0]'
}
time_left() { as_child TimeLeft; }
# view_is JQ-CONDITION: the child's TimeLeft view passes the condition.
view_is() { time_left | jq -e "$1" >/dev/null; }

# grant_of_two_minutes REQUEST-WAIT GRANT-WAIT: the child asks for two
# minutes, the request reaches the guardian within REQUEST-WAIT seconds,
# the guardian allows it, and TimeLeft shows the grant within GRANT-WAIT.
grant_of_two_minutes() {
  local req request now sent
  wait_for 10 "view" view_is '.locked == false'
  req=$(as_child SubmitRequest ss time.extend '{"minutesRequested":2,"limitHit":"budget"}')
  [[ $req =~ ^[0-9a-f]{64}$ ]] || fail "SubmitRequest answered $req"
  wait_for "$1" "request at the guardian" inbox_has ".kind == 31111 and (.content | fromjson | .reqId) == \"$req\""
  request=$(inbox ".kind == 31111 and (.content | fromjson | .reqId) == \"$req\"" | jq -c '.content | fromjson')
  now=$(date +%s)
  sent=$SECONDS
  guardian_send 31112 "$(jq -c --argjson now "$now" \
    '{v: 1, op: .op, reqId: .reqId, nonce: .nonce, decision: "allow", ts: $now, exp: ($now + 600),
      params: {minutesGranted: 2, limitHit: "budget"}}' <<<"$request")"
  wait_for "$2" "TimeLeft up by the grant" view_is '.extension_seconds == 120'
  show "the grant acted after $((SECONDS - sent))s: $(time_left | jq -c '{effective_seconds, extension_seconds}')"
}

# learning_site_limits MINUTES: the child's limits, a day of MINUTES and
# one learning site, so that each of the child's processes is swept.
learning_site_limits() {
  cat >"$LIMITS" <<JSON
{
  "limits": {"tz": "UTC", "wake": "00:00", "bedtime": "23:59", "dailyMinutes": $1},
  "learning": {"v": 1, "issuedAt": 1,
               "apps": [{"id": "math", "label": "Math", "kind": "site", "domains": ["khan.org"], "url": "https://khan.org/"}]}
}
JSON
}

# Unpaired start, then pairing by invite: the test writes the token, the
# guardian answers with an offer naming RELAYS (a JSON list), the listener
# pins the guardian and restarts the daemon, which comes back paired.
pair_by_invite() {
  local relays=$1
  step "unpaired start"
  wait_for 20 "unpaired line" log_has '^tavrind: not paired — per-child device-only enforcement (limits in /etc/tavrin/limits.d)$'
  show "$(grep -a -m1 '^tavrind: not paired' "$LOG")"
  wait_for 10 "device.pub" test -s /var/lib/tavrin/device.pub
  local size
  size=$(stat -c %s /var/lib/tavrin/device.pub)
  [ "$size" = 65 ] || fail "device.pub holds $size bytes, not 65"
  grep -qx '[0-9a-f]\{64\}' /var/lib/tavrin/device.pub || fail "device.pub is not 64 hex digits and a newline"
  DEVICE=$(head -c 64 /var/lib/tavrin/device.pub)
  show "device.pub: 65 bytes, $DEVICE"

  step "pairing by invite"
  local token now
  token=$(openssl rand -hex 16)
  now=$(date +%s)
  (umask 077 && printf '{"token":"%s","minted_at":%d}' "$token" "$now" >/var/lib/tavrin/pair-token.json)
  node "$E2E_PEER_DIR/pair-offer.mjs" "$GUARDIAN_URL" "$GSEC" "$DEVICE" \
    "$(jq -nc --arg t "$token" --argjson r "$relays" --argjson ts "$now" '{token: $t, relays: $r, ts: $ts}')" >/dev/null
  wait_for 30 "pinned line" log_has "^tavrind: paired by scan — pinned guardian ${GPUB:0:8}\$"
  show "$(grep -a -m1 'pinned guardian' "$LOG")"
  wait_for 20 "restart" log_has '^supervisor: tavrind exited with status 143$'
  show "$(grep -a -m1 '^supervisor: ' "$LOG") (SIGTERM from systemctl try-restart)"
  wait_for 20 "paired line" log_has '^tavrind: paired — guardian grants + per-child limits enforced$'
  show "$(grep -a -m1 '^tavrind: paired —' "$LOG")"
  SUBJECT=$(jq -r .subject "$LIMITS")
  [ -f /var/lib/tavrin/pairing.json ] || fail "no pairing file"
  [ ! -e /var/lib/tavrin/pair-token.json ] || fail "the invite token was not used up"
}
