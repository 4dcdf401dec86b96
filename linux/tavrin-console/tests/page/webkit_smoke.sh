#!/bin/sh
# Runs the WebKitGTK smoke program on a private Xvfb display.
# Usage: webkit_smoke.sh <program> <console.html>
command -v Xvfb >/dev/null 2>&1 || { echo "Xvfb is not installed" >&2; [ -n "$CI" ] && exit 1; exit 77; }
dir=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$dir/display" ] || { cat "$dir/xvfb.log" >&2; exit 1; }
DISPLAY=:$(cat "$dir/display") WEBKIT_DISABLE_DMABUF_RENDERER=1 HOME="$dir" XDG_RUNTIME_DIR="$dir" \
  XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" "$1" "$2"
