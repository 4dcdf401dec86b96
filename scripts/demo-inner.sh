#!/usr/bin/env bash
# The demo inside the sandbox (scripts/sandbox.sh sets the scene).
set -euo pipefail

log="$SANDBOX/tavrind.log"
# A stand-in lock panel: it notes what it was given and waits to be ended.
# A value of several lines (the panel's text) is noted whole, its line breaks
# written as \n, so that the panel can be drawn again from the note.
cat > "$SANDBOX/bin/fake-lock" <<EOF2
#!/bin/bash
{
  echo "lock panel started:"
  while IFS= read -r -d '' entry; do
    case "\$entry" in
      DISPLAY=*|TAVRIN_LOCK_*) printf '  %s\\n' "\${entry//\$'\\n'/\\\\n}" ;;
    esac
  done < <(env -0) | LC_ALL=C sort
} >> "$FAKE_LOG"
exec sleep 600
EOF2
chmod 755 "$SANDBOX/bin/fake-lock"
TAVRIN_LOCK_BIN="$SANDBOX/bin/fake-lock" TAVRIN_ENFORCE="$TAVRIN_DEMO_MODE" "$TAVRIND" 2> >(tee "$log" >&2) &
echo $! > "$SANDBOX/tavrind.pid"
daemon=$!
stop() { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
trap stop EXIT

# The child's time left, as the child asks for it over the bus when the bus
# service answers, else from the state file the daemon publishes each pass.
time_left() {
  local out
  if out=$(setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups \
      busctl --system call org.quorvel.tavrind /org/quorvel/tavrind org.quorvel.Tavrin1 TimeLeft 2>/dev/null); then
    echo "TimeLeft (bus, as $DEMO_USER): $(echo "$out" | grep -o 'effective_seconds[^,]*\|"locked[^,]*' | tr -d '\\"' | paste -sd' ')"
  elif [ -f "/run/tavrin/state/$DEMO_USER.json" ]; then
    echo "TimeLeft (state file): $(grep -o 'effective_seconds[^,]*\|"locked[^,]*' "/run/tavrin/state/$DEMO_USER.json" | tr -d '"' | paste -sd' ')"
  else
    echo "TimeLeft: no view yet"
  fi
}

freeze="/sys/fs/cgroup/user.slice/user-$DEMO_UID.slice/cgroup.freeze"
for _ in $(seq 60); do
  sleep 5
  if ! kill -0 "$daemon" 2>/dev/null; then echo "demo: tavrind ended early" >&2; exit 1; fi
  echo "-- $(time_left)"
  if [ "$TAVRIN_DEMO_MODE" = observe ]; then
    if grep -q '^observe: ' "$log"; then
      echo "== the limit is reached: $(grep -m1 '^observe: ' "$log")"
      exit 0
    fi
  else
    echo "-- $freeze holds $(cat "$freeze")"
    if [ "$(cat "$freeze")" = 1 ] && grep -q "lock panel started" "$FAKE_LOG"; then
      echo "== frozen; what the fakes were asked:"
      grep -v '^loginctl' "$FAKE_LOG"
      exit 0
    fi
  fi
done
echo "demo: the limit was not reached in 5 minutes" >&2
exit 1
