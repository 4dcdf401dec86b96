#!/usr/bin/env bash
# Runs one end-to-end scenario of the daemon in scripts/sandbox.sh.
#   run.sh <scenario.sh> <tavrind> <tavrind-e2e> <test CA directory> [sandbox options]
# Without root, unshare, Node.js 20.19 or the relay peer's packages the
# scenario is skipped (exit 77), unless CI is set: there it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../../../.." && pwd)
scenario=$1 tavrind=$2 tavrind_e2e=$3 ca_dir=$4
shift 4
peer_dir="$source_dir/core/tavrin-sys/tests/relay-peer"

skip() {
  if [ -n "${CI:-}" ]; then
    echo "e2e: cannot run: $1 (CI is set, so this is a failure)" >&2
    exit 1
  fi
  echo "e2e: skipped: $1"
  # ctest shows nothing of a skipped test's output: the reason goes to the
  # terminal ctest writes to as well.
  { echo "$(basename "$scenario" .sh) end-to-end test skipped: $1" > "/proc/$PPID/fd/2"; } 2>/dev/null || true
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v unshare >/dev/null && unshare --mount --pid --fork true 2>/dev/null || skip "unshare is refused"
node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' \
  2>/dev/null || skip "needs Node.js 20.19 or newer"
[ -d "$peer_dir/node_modules/nostr-tools" ] || skip "the relay peer is not installed: run npm ci in $peer_dir"

# Only the test program trusts the test CA.
ca_line=$(sed -n 2p "$ca_dir/ca.pem")
grep -aqF -- "$ca_line" "$tavrind_e2e" || { echo "e2e: tavrind-e2e does not hold the test CA" >&2; exit 1; }
if grep -aqF -- "$ca_line" "$tavrind"; then echo "e2e: tavrind holds the test CA" >&2; exit 1; fi

export E2E_DAEMON="$tavrind_e2e" E2E_CA_DIR="$ca_dir" E2E_PEER_DIR="$peer_dir" E2E_SCENE="$here/scene.sh"
exec bash "$source_dir/scripts/sandbox.sh" "$@" -- bash "$scenario"
