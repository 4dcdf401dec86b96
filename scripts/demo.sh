#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "tavrind does not exist yet: the libraries it is built from are tested by scripts/test.sh."
