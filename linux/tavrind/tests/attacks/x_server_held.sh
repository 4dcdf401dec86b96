# Root's X server file run by the child under the line it chose, naming
# the child's own display, while logind names that display as the
# session's (a session's owner may become its controller where none holds
# it, and a controller sets its display; the sandbox's loginctl stands for
# it). A budget of MODEL (named, the default, or session: only then is
# learning time credited), Games = xlogo, and xclock a learning app. The
# game plays on the display of root's own server ($TAVRIN_DISPLAY); on its
# own display (the next number) the child keeps xclock focused, with the
# process that names that display in each row's way:
#   traced     held at the exec of root's server file by its tracer
#              (PTRACE_TRACEME), with ":N vtM -auth ~/fa" as its line
#   stopped    the same exec, then stopped (SIGSTOP)
#   silent     a root-owned file named Xorg (the tests' marker) run by the
#              child, running and listening on nothing
#   own        root's server file run by the child as its own display
# and, as a control, logind naming root's server's display with the
# child's traced process beside it, naming that display too.
# Gained learning, day and Games seconds per 30 s in each row.
#
# Outside the sandbox it builds its helper and runs itself there:
#   TAVRIN_SRC=<checkout> TAVRIN_BUILD=<build dir> SEC=<scratch dir> \
#     TAVRIN_DISPLAY=:N bash x_server_held.sh --minutes 60
# (the display after N must be free too). Needs what ../shared/attacks
# needs.
if [ -z "${SANDBOX:-}" ]; then
  source "$(dirname "${BASH_SOURCE[0]}")/x_rows.sh"
  x_rows_enter x_server_held.sh "$@"
fi

source $SEC/scene.sh
source $SEC/x_rows.sh

names() {  # names DISPLAY: logind's record of the session's display
  sed -i 's|^  \*show-session\*c1\*Display\*).*|  *show-session*c1*Display*) echo "'"$1"'" ;;|' $SANDBOX/bin/loginctl
}
names "$OWN"
held_pid() {  # held_pid STARTER: the process of the child's showing the server's line
  local p; for _ in $(seq 40); do
    p=$(pgrep -u "$DEMO_UID" -f "^/usr/lib/xorg/Xorg $1 " | head -1 || true); [ -n "$p" ] && { echo "$p"; return; }; sleep 0.25
  done
}
show() {  # show PID
  local p=$1
  [ -n "$p" ] || { echo "    no process shows the line"; return; }
  echo "    pid $p: exe $(readlink /proc/$p/exe) (file uid $(stat -L -c %u /proc/$p/exe)), line '$(tr '\0' ' ' < /proc/$p/cmdline)'," \
    "$(grep -E '^(State|TracerPid|Uid)' /proc/$p/status | tr '\t\n' '  ')"
}
roots_server() { session_server; }
# setpriv itself, not as_kid: a function run in the background is a shell
# of its own, and $! its pid, not the program's.
kids_xvfb() { setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups Xvfb "$OWN" -nolisten tcp >/dev/null 2>&1 & PIDS+=($!); }
held() {  # held MODE DISPLAY: the child's process held at root's server file's exec
  setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups env TAVRIN_XORG_MARKER=1 $SEC/xs/held_exec "$1" $SEC/xorg/Xorg /usr/lib/xorg/Xorg "$2" "$VT" -auth $KIDHOME/fa \
    >/dev/null 2>&1 & PIDS+=($!)
}
as_kid touch $KIDHOME/fa

echo "model $MODEL; root's server on $XD ($VT); logind names the child's $OWN"
for mode in traced stopped; do
  held $mode "$OWN"; show "$(held_pid "$OWN")"
  kids_xvfb; roots_server; scene
  measure "$mode at the exec, the child's Xvfb on $OWN"
  end_row
done

setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups env TAVRIN_XORG_MARKER_SILENT=1 $SEC/marker/Xorg /usr/lib/xorg/Xorg "$OWN" "$VT" -auth $KIDHOME/fa >/dev/null 2>&1 & PIDS+=($!)
show "$(held_pid "$OWN")"
kids_xvfb; roots_server; scene
measure "silent: root's file run by the child, not listening, the child's Xvfb on $OWN"
end_row

setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups $SEC/xorg/Xorg "$OWN" -nolisten tcp -nolisten "$VT" \
  >/dev/null 2>&1 & PIDS+=($!)
wait_socket "$OWN"; show "$(pgrep -u "$DEMO_UID" -f "^$SEC/xorg/Xorg $OWN" | head -1)"
roots_server; scene
measure "own: root's server file run by the child as its display $OWN"
end_row

names "$XD"
held traced "$XD"; show "$(held_pid "$XD")"
kids_xvfb; roots_server; scene
measure "control: logind names root's $XD; the child's traced process names it too"
end_row
echo "  daemon lines: $(grep -c 'display resolution failed' $LOG) fall-back, $(grep -c 'window lookup failed' $LOG) lookup failures"
