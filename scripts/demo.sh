#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds tavrind and runs it in a sandbox
# that touches nothing on the host (scripts/sandbox.sh): one demo child with
# one minute a day, active at the (fake) seat.
#
#   bash scripts/demo.sh            observe mode: the start-up lines, the
#                                   child's time left falling, the observe
#                                   line at the limit, then it stops
#   bash scripts/demo.sh --enforce  enforce mode: the freeze file and what
#                                   the fakes were asked
set -euo pipefail
cd "$(dirname "$0")/.."

mode=observe
case "${1:-}" in
  "") ;;
  --enforce) mode=enforce ;;
  *) echo "usage: bash scripts/demo.sh [--enforce]" >&2; exit 2 ;;
esac

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo

bash scripts/install-deps.sh
[ -d build ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target tavrind

echo "== tavrind in a sandbox ($mode mode); the host is not touched"
$SUDO env TAVRIN_DEMO_MODE="$mode" TAVRIND="$PWD/build/linux/tavrind/tavrind" \
  bash scripts/sandbox.sh --minutes 1 -- bash "$PWD/scripts/demo-inner.sh"
