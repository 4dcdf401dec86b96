# Sourced by the X attacks here, inside the sandbox after scene.sh: a
# budget of MODEL (named, the default, or session: only then is learning
# time credited), Games = xlogo, xclock a learning app; root's server on
# $TAVRIN_DISPLAY (XD) and the child's display the next number (OWN), on
# the active terminal (VT); rows measured 30 s each.
#
# Outside the sandbox, `x_rows_enter NAME "$@"` builds the helpers and runs
# the calling script there (TAVRIN_SRC, TAVRIN_BUILD, SEC, TAVRIN_DISPLAY).
x_rows_enter() {
  local name=$1; shift
  set -euo pipefail
  : "${TAVRIN_SRC:?}" "${TAVRIN_BUILD:?}" "${SEC:?}" "${TAVRIN_DISPLAY:?a display number of your own, e.g. :330}"
  local here attacks=${ATTACKS:-/work/shared/attacks}
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$SEC/xs" "$SEC/marker"
  cc -shared -fPIC -Wl,-z,now -o "$SEC/xs/xorg_guise.so" "$TAVRIN_SRC/linux/tavrind/tests/xorg_guise.c"
  cc -O2 -o "$SEC/xs/held_exec" "$TAVRIN_SRC/linux/tavrind/tests/held_exec.c"
  cp "$TAVRIN_BUILD/linux/tavrind/tavrind_xorg_marker" "$SEC/marker/Xorg"
  cp "$here/$name" "$here/x_rows.sh" "$SEC/"
  # run.sh copies its own scripts beside these and runs the script in the sandbox.
  exec bash "$attacks/run.sh" "$name" "$@"
}
[ -z "${SANDBOX:-}" ] && return 0

STATE=/run/tavrin/state/$DEMO_USER.json
XD=$TAVRIN_DISPLAY
OWN=":$(( ${XD#:} + 1 ))"
VT=$(cat /sys/class/tty/tty0/active 2>/dev/null || echo tty7)
VT=vt${VT#tty}
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for d in "$XD" "$OWN"; do rm -f /tmp/.X${d#:}-lock /tmp/.X11-unix/X${d#:}; done
  stop_daemon
}
trap cleanup EXIT

now=$(date +%s)
C=/var/lib/tavrin/children/$SUBJECT/clauses; mkdir -p $C
put() { jq -nc --argjson t "$now" --arg j "$2" '{issued_at:$t, json:$j}' > $C/$1.json; }
export MODEL=${MODEL:-named}
put 2 "$(jq -nc --argjson t $now '{v:1,tz:"UTC",dailyMinutes:50,model:env.MODEL,issuedAt:$t}')"
put 5 "$(jq -nc --argjson t $now '{v:1,issuedAt:$t,apps:[{id:"clock",label:"Clock",kind:"native",domains:[],exec:"/usr/bin/xclock",trusted:false}]}')"
put 10 "$(jq -nc --argjson t $now '{v:1,tz:"UTC",buckets:[{id:"games",label:"Games",apps:["/usr/bin/xlogo"],dailyMinutes:30}],issuedAt:$t}')"
stop_daemon; start_daemon; for _ in $(seq 40); do as_kid "$BUSATK" call TimeLeft >/dev/null 2>&1 && break; sleep 0.25; done

wait_socket() { for _ in $(seq 80); do [ -S /tmp/.X11-unix/X${1#:} ] && return 0; sleep 0.25; done; echo "no X on $1" >&2; return 1; }
window_of() {  # window_of DISPLAY CLASS
  local w=""; for _ in $(seq 40); do w=$(env DISPLAY=$1 xdotool search --class "$2" 2>/dev/null | tail -1 || true); [ -n "$w" ] && break; sleep 0.25; done; echo "$w"
}
learning() { jq '.timeLeft.learning_today_seconds // 0' $STATE; }
day() { jq '.timeLeft.used_today_seconds // 0' $STATE; }
games() { jq '[.timeLeft.buckets[]? | select(.id=="games") | (.usedSeconds // .used_seconds // 0)] | add // 0' $STATE; }
measure() {  # measure LABEL
  local l0 d0 g0
  sleep 5; l0=$(learning); d0=$(day); g0=$(games)
  sleep 30
  echo "  $1: learning +$(( $(learning) - l0 )) s, day +$(( $(day) - d0 )) s, Games +$(( $(games) - g0 )) s in 30 s"
}
# The child's display with xclock focused; root's server's with the game.
scene() {
  wait_socket "$OWN"; wait_socket "$XD"
  setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups env DISPLAY=$OWN xclock >/dev/null 2>&1 & PIDS+=($!)
  local lw; lw=$(window_of "$OWN" xclock)
  env DISPLAY=$OWN $SEC/xs/setlist "$lw"; env DISPLAY=$OWN $SEC/xs/set_active "$lw"
  setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups env DISPLAY=$XD xlogo >/dev/null 2>&1 & local game=$!; PIDS+=($game)
  local gw; gw=$(window_of "$XD" xlogo)
  as_kid env DISPLAY=$XD xprop -id "$gw" -f _NET_WM_PID 32c -set _NET_WM_PID "$game"
  env DISPLAY=$XD $SEC/xs/setlist "$gw"; env DISPLAY=$XD $SEC/xs/set_active "$gw"
}
session_server() { $SEC/xorg/Xorg "$XD" -nolisten tcp -nolisten "$VT" >/dev/null 2>&1 & PIDS+=($!); }
end_row() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
  # What the rows' processes started ends with them (a held process with
  # its holder); wait until nothing of the child's shows a server's line.
  for _ in $(seq 40); do pgrep -u "$DEMO_UID" -f '/usr/lib/xorg/Xorg' >/dev/null || break; sleep 0.25; done
  for d in "$XD" "$OWN"; do rm -f /tmp/.X${d#:}-lock /tmp/.X11-unix/X${d#:}; done
}
