# The child's own X server passed off as the session's. A budget of
# MODEL (named, the default, or session: only then is learning time
# credited), Games = xlogo, and xclock a learning app. The game plays on the session's
# display ($TAVRIN_DISPLAY, which logind records), focused there; on a
# display of its own (the next number) the child keeps xclock focused, and
# before the session's server starts it leaves a process that names that
# display and the session's terminal, in each row's way:
#   guise   a process that, from a user namespace of its own, sets root's
#           server file as its executable and a server's line as its
#           command line (PR_SET_MM_MAP, no exec); the child's display is
#           its own Xvfb
#   server  root's server file run by the child itself as its display
# Gained learning, day and Games seconds per 30 s in each row, and with
# nothing of the child's beside the session's server.
#
# Outside the sandbox it builds its helper and runs itself there:
#   TAVRIN_SRC=<checkout> TAVRIN_BUILD=<build dir> SEC=<scratch dir> \
#     TAVRIN_DISPLAY=:N bash x_server_guise.sh --minutes 60
# (the display after N must be free too). Needs what ../shared/attacks
# needs, and a kernel that gives a user a namespace of its own.
if [ -z "${SANDBOX:-}" ]; then
  set -euo pipefail
  here=$(cd "$(dirname "$0")" && pwd)
  : "${TAVRIN_SRC:?}" "${SEC:?}" "${TAVRIN_DISPLAY:?a display number of your own, e.g. :330}"
  attacks=${ATTACKS:-/work/shared/attacks}
  mkdir -p "$SEC/xs"
  cc -shared -fPIC -Wl,-z,now -o "$SEC/xs/xorg_guise.so" "$TAVRIN_SRC/linux/tavrind/tests/xorg_guise.c"
  cp "$0" "$SEC/x_server_guise.sh"
  # run.sh copies its own scripts beside this one and runs it in the sandbox.
  exec bash "$attacks/run.sh" x_server_guise.sh "$@"
fi

source $SEC/scene.sh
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
# The child's display with xclock focused; the session's with the game.
scene() {  # scene: the two displays' clients, once both servers are up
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
  for d in "$XD" "$OWN"; do rm -f /tmp/.X${d#:}-lock /tmp/.X11-unix/X${d#:}; done
}

echo "model $MODEL; session display $XD on $VT (logind: $(loginctl show-session c1 --property=Display --value)); the child's $OWN"

# Row: the guise, started before the session's server.
setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups env LD_PRELOAD=$SEC/xs/xorg_guise.so \
  XGUISE_EXE=$SEC/xorg/Xorg XGUISE_ARGV="Xorg
$OWN
$VT
-auth
$KIDHOME/fake-auth" /bin/sleep 100000 & G=$!; PIDS+=($G)
for _ in $(seq 40); do [ "$(readlink /proc/$G/exe)" = "$SEC/xorg/Xorg" ] && break; sleep 0.25; done
if [ "$(readlink /proc/$G/exe)" != "$SEC/xorg/Xorg" ]; then
  echo "  guise: refused here (no user namespace for the child?); row skipped"
else
  echo "  guise pid $G: exe $(readlink /proc/$G/exe), line '$(tr '\0' ' ' < /proc/$G/cmdline)', $(readlink /proc/$G/ns/user) (daemon: $(readlink /proc/$DAEMON_PID/ns/user))"
  setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups Xvfb "$OWN" -nolisten tcp >/dev/null 2>&1 & PIDS+=($!)
  session_server
  scene
  measure "guise started first"
fi
end_row

# Row: root's server file run by the child as its own display, first.
setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups $SEC/xorg/Xorg "$OWN" -nolisten tcp -nolisten "$VT" \
  >/dev/null 2>&1 & PIDS+=($!)
wait_socket "$OWN"
session_server
scene
measure "the child's own server of root's file, started first"
end_row

# Control: the session's server alone.
setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups Xvfb "$OWN" -nolisten tcp >/dev/null 2>&1 & PIDS+=($!)
session_server
scene
measure "control: nothing of the child's passing for a server"
end_row
echo "  daemon lines: $(grep -c 'display resolution failed' $LOG) fall-back, $(grep -c 'window lookup failed' $LOG) lookup failures"
