# Sourced by daemon_pass.sh inside the sandbox, with the daemon's program as
# $1 and a path as $2: pairs the daemon with a dummy guardian (relays
# unreachable) and gives the active child an app-rules clause that blocks
# the path, so that every pass sweeps /proc for it as it would on a machine
# with a path rule blocked.
pair_block_daemon=$1
pair_block_path=$2
"$pair_block_daemon" >"$SANDBOX/first-start.log" 2>&1 &
pair_block_pid=$!
for _ in $(seq 200); do [ -s /var/lib/tavrin/device.pub ] && break; sleep 0.1; done
kill "$pair_block_pid"; wait "$pair_block_pid" 2>/dev/null || true
[ -s /var/lib/tavrin/device.pub ] || { echo "daemon_pass: the daemon made no device key" >&2; exit 1; }
pair_block_subject=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat > /var/lib/tavrin/pairing.json <<JSON
{
  "guardian_pubkey": "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
  "relays": ["wss://127.0.0.1:9"],
  "machine": "$(head -c 64 /var/lib/tavrin/device.pub)",
  "subject_pubkey": "$pair_block_subject",
  "audit_transparency": false,
  "paired_at": $(date +%s)
}
JSON
pair_block_limits=/etc/tavrin/limits.d/$DEMO_USER.json
jq --arg s "$pair_block_subject" '. + {subject: $s}' "$pair_block_limits" > "$pair_block_limits.new"
mv "$pair_block_limits.new" "$pair_block_limits"
mkdir -p "/var/lib/tavrin/children/$pair_block_subject/clauses"
pair_block_now=$(date +%s)
pair_block_body=$(jq -nc --argjson t "$pair_block_now" --arg p "$pair_block_path" \
  '{v: 1, rules: [{pkg: $p, blocked: true}], issuedAt: $t}')
jq -nc --argjson t "$pair_block_now" --arg j "$pair_block_body" '{issued_at: $t, json: $j}' \
  > "/var/lib/tavrin/children/$pair_block_subject/clauses/6.json"
