#!/bin/sh
# Runs the console page tests. Without Chromium or the npm packages the run
# is skipped (status 77) on a workstation and fails in CI.
cd "$(dirname "$0")" || exit 1
chromium=${TAVRIN_CHROMIUM:-/usr/bin/chromium}
missing=
[ -x "$chromium" ] || missing="$chromium"
[ -d node_modules/playwright-core ] || missing="$missing node_modules/playwright-core (run npm ci here)"
command -v node >/dev/null 2>&1 || missing="$missing node"
if [ -n "$missing" ]; then
  echo "console page tests: missing $missing" >&2
  [ -n "$CI" ] && exit 1
  exit 77
fi
exec node --test --test-concurrency=2 ./*.test.js
