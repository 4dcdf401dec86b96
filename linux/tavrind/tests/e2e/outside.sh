# Sourced, outside the sandbox, by a test that runs itself inside
# scripts/sandbox.sh: `skip WHY` ends it with 77, or, when CI is set, with a
# failure; then root and unshare are required. Needs `name`, the test's name.
skip() {
  if [ -n "${CI:-}" ]; then echo "$name: cannot run: $1 (CI is set, so this is a failure)" >&2; exit 1; fi
  echo "$name: skipped: $1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v unshare >/dev/null && unshare --mount --pid --fork true 2>/dev/null || skip "unshare is refused"
sandbox_sh=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)/scripts/sandbox.sh
