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
  source "$(dirname "${BASH_SOURCE[0]}")/x_rows.sh"
  x_rows_enter x_server_guise.sh "$@"
fi

source $SEC/scene.sh
source $SEC/x_rows.sh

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
