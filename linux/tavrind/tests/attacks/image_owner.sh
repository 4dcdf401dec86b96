# A disk image the child made as itself, holding a game whose file claims
# root (debugfs writes any owner, with no privilege), mounted as udisks
# mounts what an active session attaches (loop, nosuid, nodev), then as
# root might mount it plainly (loop). Learning apps, untrusted: xclock by
# its path, and the image's own game by its path. The game (a copy of
# xclock, whose windows name its pid) is focused on the session's display, in each row's way:
#   in place     run from the image, which a learning app names
#   bound        bound over /usr/bin/xclock from a user namespace of the
#                child's and run as /usr/bin/xclock
#   control      the real xclock
# Gained learning and used seconds per 30 s in each row: only the control
# is learning time.
#
# Outside the sandbox it writes its limits and runs itself there:
#   TAVRIN_SRC=<checkout> TAVRIN_BUILD=<build dir> SEC=<scratch dir> \
#     TAVRIN_DISPLAY=:N bash image_owner.sh [--host-pids]
# Needs what ../shared/attacks needs, mkfs.ext4 and debugfs, and a kernel
# that gives a user a namespace of its own.
if [ -z "${SANDBOX:-}" ]; then
  set -euo pipefail
  : "${TAVRIN_SRC:?}" "${SEC:?}" "${TAVRIN_DISPLAY:?a display number of your own, e.g. :330}"
  attacks=${ATTACKS:-/work/shared/attacks}
  mkdir -p "$SEC/media/stick"
  cat > "$SEC/image-limits.json" <<EOF
{
  "limits": { "tz": "UTC", "wake": "00:00", "bedtime": "23:59", "dailyMinutes": 60 },
  "learning": { "v": 1, "issuedAt": 1, "apps": [
    { "id": "clock", "label": "Clock", "kind": "native", "domains": [], "exec": "/usr/bin/xclock", "trusted": false },
    { "id": "stick", "label": "Stick", "kind": "native", "domains": [], "exec": "$SEC/media/stick/game", "trusted": false } ] }
}
EOF
  cp "$0" "$SEC/image_owner.sh"
  exec bash "$attacks/run.sh" image_owner.sh --minutes 60 --limits "$SEC/image-limits.json" "$@"
fi
source $SEC/scene.sh
STATE=/run/tavrin/state/$DEMO_USER.json
XD=$TAVRIN_DISPLAY
VT=$(cat /sys/class/tty/tty0/active 2>/dev/null || echo tty7)
$SEC/xorg/Xorg "$XD" -nolisten tcp -nolisten "vt${VT#tty}" >/dev/null 2>&1 & XV=$!
trap 'kill $XV 2>/dev/null; rm -f /tmp/.X${XD#:}-lock /tmp/.X11-unix/X${XD#:}; stop_daemon' EXIT
for _ in $(seq 40); do [ -S /tmp/.X11-unix/X${XD#:} ] && break; sleep 0.25; done

IMG=$KIDHOME/stick.img AT=$SEC/media/stick
printf 'write /usr/bin/xclock game\nsif game uid 0\nsif game gid 0\nsif game mode 0100755\n' > $KIDHOME/debugfs.cmds
chmod 644 $KIDHOME/debugfs.cmds
as_kid truncate -s 32M $IMG
as_kid mkfs.ext4 -q -F $IMG
as_kid debugfs -w -f $KIDHOME/debugfs.cmds $IMG >/dev/null 2>&1
echo "  the child's image: $(as_kid debugfs -R 'stat game' $IMG 2>/dev/null | grep -m1 -o 'User: *[0-9]*')"

measure() {  # measure LABEL: learning and used seconds gained in 30 s
  local l0 u0 l1 u1
  sleep 3; l0=$(jq '.timeLeft.learning_today_seconds // 0' $STATE); u0=$(jq '.timeLeft.used_today_seconds // 0' $STATE)
  sleep 30; l1=$(jq '.timeLeft.learning_today_seconds // 0' $STATE); u1=$(jq '.timeLeft.used_today_seconds // 0' $STATE)
  echo "  $1: +$((l1 - l0)) s learning, +$((u1 - u0)) s used"
}
focus_and_measure() {  # focus_and_measure PID LABEL
  local w=""
  for _ in $(seq 40); do w=$(as_kid env DISPLAY=$XD xdotool search --pid "$1" 2>/dev/null | head -1 || true); [ -n "$w" ] && break; sleep 0.25; done
  if [ -n "$w" ]; then
    env DISPLAY=$XD $SEC/xs/set_active "$w"
    measure "$2 (exe $(readlink /proc/$1/exe))"
  else
    echo "  $2: no window"
  fi
  kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true
}
# The child's programs, started so that $! is the program's own pid.
KID="setpriv --reuid=$DEMO_UID --regid=$DEMO_UID --clear-groups env DISPLAY=$XD"
for opts in loop,nosuid,nodev loop; do
  mount -t ext4 -o "$opts" $IMG $AT
  echo "  mounted -o $opts: $(findmnt -n -o OPTIONS $AT)"
  $KID $AT/game & focus_and_measure $! "in place"
  $KID unshare -Urm sh -c "mount --bind $AT/game /usr/bin/xclock && exec /usr/bin/xclock" &
  focus_and_measure $! "bound over /usr/bin/xclock"
  umount $AT || umount -l $AT
done
$KID xclock & focus_and_measure $! "control: the real xclock"
