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

# The packages and the sandbox need root: as root it runs as it is, else
# through sudo where there is one.
SUDO=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "demo: run it as root (for example: su -c 'bash scripts/demo.sh $*')" >&2
    exit 1
  fi
  SUDO=sudo
fi

if [ ! -x build/linux/tavrind/tavrind ]; then
  echo "== the first run installs the packages and builds tavrind: about 5 minutes on 8 cores"
fi
bash scripts/install-deps.sh
[ -d build ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target tavrind

echo "== tavrind in a sandbox ($mode mode); the host is not touched"
$SUDO env TAVRIN_DEMO_MODE="$mode" TAVRIND="$PWD/build/linux/tavrind/tavrind" \
  bash scripts/sandbox.sh --minutes 1 -- bash "$PWD/scripts/demo-inner.sh"
