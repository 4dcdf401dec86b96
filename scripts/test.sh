#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Peers for the interoperability tests (pinned by their lock files).
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null 2>&1; then
  echo "scripts/test.sh: the tests need Node.js 20 or newer with npm on PATH" >&2
  exit 1
fi
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done < <(find core linux -name package-lock.json -not -path '*/node_modules/*' | sort)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# Every test runs once: a test waits on the events it checks, never on a
# time a loaded machine can stretch, so a failure is a fault to find.
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
