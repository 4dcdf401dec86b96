#!/usr/bin/env bash
# Runs a command as root inside a throwaway machine for tavrind: private
# mount and pid namespaces in which the daemon's directories are empty
# tmpfs, the user database holds one demo child, a private system bus runs,
# and loginctl, systemctl, runuser and notify-send are fakes. Nothing on the
# host changes; the scratch directory is removed afterwards unless
# TAVRIN_SANDBOX_KEEP is set.
#
# usage: scripts/sandbox.sh [--minutes N] [--children N] [--limits FILE] -- command [args...]
#
# Inside the command:
#   $SANDBOX        the scratch directory (outside the namespace's tmpfs)
#   $DEMO_USER      the (first, active) child's login name, $DEMO_UID its uid
#   $DEMO_UIDS      every demo child's uid
#   $FAKE_LOG       what the fakes were asked, one line per call
#   DBUS_SYSTEM_BUS_ADDRESS, PATH (fakes first), TAVRIN_PAIR_RELAYS set
set -euo pipefail

minutes=1
children=1
limits_file=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --children) children="$2"; shift 2 ;;
    --limits) limits_file="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: scripts/sandbox.sh [--minutes N] [--children N] [--limits FILE] -- command [args...]" >&2; exit 2 ;;
  esac
done
[[ $# -gt 0 ]] || { echo "sandbox: no command given" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "sandbox: must run as root (try sudo)" >&2; exit 1; }
command -v unshare >/dev/null || { echo "sandbox: unshare (util-linux) is missing" >&2; exit 1; }
command -v dbus-daemon >/dev/null || { echo "sandbox: dbus-daemon is missing" >&2; exit 1; }

# Outside /tmp, which some callers mount over; traversable by the child.
SANDBOX=$(mktemp -d /var/tmp/tavrin-sandbox.XXXXXX)
chmod 755 "$SANDBOX"
cleanup() { [[ -n "${TAVRIN_SANDBOX_KEEP:-}" ]] || rm -rf "$SANDBOX"; }
trap cleanup EXIT

mkdir -p "$SANDBOX"/{bin,bus,limits.d,etc.up,etc.wk,vl.up,vl.wk,apps.up,apps.wk}
cp /etc/passwd "$SANDBOX/passwd"
cp /etc/group "$SANDBOX/group"
# Unused uids and names for the demo children; the first is the active one.
uid=4242
uids=()
names=()
for i in $(seq "$children"); do
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  name=tavrin-demo
  [ "$i" -gt 1 ] && name="tavrin-demo$i"
  while getent passwd "$name" >/dev/null; do name="$name-x"; done
  mkdir -p "$SANDBOX/home/$name"
  echo "$name:x:$uid:$uid:Tavrin demo child:$SANDBOX/home/$name:/bin/sh" >> "$SANDBOX/passwd"
  echo "$name:x:$uid:" >> "$SANDBOX/group"
  if [[ -n "$limits_file" ]]; then
    cp "$limits_file" "$SANDBOX/limits.d/$name.json"
  else
    cat > "$SANDBOX/limits.d/$name.json" <<EOF
{
  "limits": {
    "tz": "UTC",
    "wake": "00:00",
    "bedtime": "23:59",
    "dailyMinutes": $minutes
  }
}
EOF
  fi
  uids+=("$uid")
  names+=("$name")
  uid=$((uid + 1))
done
members=$(IFS=,; echo "${names[*]}")
if grep -q '^tavrin-managed:' "$SANDBOX/group"; then
  sed -i "s/^\(tavrin-managed:[^:]*:[^:]*:\)\(.*\)\$/\1\2,$members/; s/:,/:/" "$SANDBOX/group"
else
  gid=$uid
  while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
  echo "tavrin-managed:x:$gid:$members" >> "$SANDBOX/group"
fi
user=${names[0]}
uid=${uids[0]}
DEMO_UIDS="${uids[*]}"

cat > "$SANDBOX/system.conf" <<EOF
<busconfig>
  <type>system</type>
  <listen>unix:path=$SANDBOX/bus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/>
    <allow send_destination="*"/> <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF

FAKE_LOG="$SANDBOX/fake.log"
: > "$FAKE_LOG"
chmod 666 "$FAKE_LOG"
# loginctl: seat0's active session is c1, the demo child's, on VT 7, X11.
cat > "$SANDBOX/bin/loginctl" <<EOF
#!/bin/sh
echo "loginctl \$*" >> "$FAKE_LOG"
case "\$*" in
  *show-seat*ActiveSession*) echo c1 ;;
  *show-session*c1*User*) echo $uid ;;
  *show-session*c1*VTNr*) echo 7 ;;
  *show-session*Type*) echo x11 ;;
  *terminate*|*kill*) : ;;
  *) exit 1 ;;
esac
EOF
# systemctl: records the call and returns; a try-restart of the daemon's own
# unit then ends the daemon of $SANDBOX/tavrind.pid with SIGTERM if it is
# still running a second later, as the service manager would (whoever
# started it starts it again).
cat > "$SANDBOX/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >> "$FAKE_LOG"
if [ "\$1" = try-restart ] && [ "\$2" = tavrind.service ] && [ -s "$SANDBOX/tavrind.pid" ]; then
  pid=\$(cat "$SANDBOX/tavrind.pid")
  (sleep 1; kill -0 "\$pid" 2>/dev/null && kill -TERM "\$pid") >/dev/null 2>&1 &
fi
exit 0
EOF
# runuser -u USER -- cmd...: records, then runs cmd (as root: only fakes follow).
cat > "$SANDBOX/bin/runuser" <<EOF
#!/bin/sh
echo "runuser \$*" >> "$FAKE_LOG"
while [ \$# -gt 0 ] && [ "\$1" != "--" ]; do shift; done
[ "\$1" = "--" ] && shift
[ \$# -gt 0 ] && exec "\$@"
exit 0
EOF
cat > "$SANDBOX/bin/notify-send" <<EOF
#!/bin/sh
echo "notify-send \$*" >> "$FAKE_LOG"
EOF
chmod 755 "$SANDBOX"/bin/*

export SANDBOX DEMO_USER="$user" DEMO_UID="$uid" DEMO_UIDS FAKE_LOG
cat > "$SANDBOX/inner.sh" <<'EOF'
set -euo pipefail
mount --make-rprivate /
overlay() {  # overlay <dir> <name>: writes land in $SANDBOX/<name>.up
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$SANDBOX/$2.up,workdir=$SANDBOX/$2.wk" "$1"
}
overlay /etc etc
overlay /var/lib vl
mkdir -p /etc/tavrin /var/lib/tavrin
mount -t tmpfs -o mode=755 tmpfs /etc/tavrin
mount -t tmpfs -o mode=755 tmpfs /var/lib/tavrin
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/tavrin /run/user
mount -t tmpfs -o mode=755 tmpfs /run/tavrin
mount -t tmpfs tmpfs /sys/fs/cgroup
for u in $DEMO_UIDS; do
  mkdir -p "/sys/fs/cgroup/user.slice/user-$u.slice"
  echo 0 > "/sys/fs/cgroup/user.slice/user-$u.slice/cgroup.freeze"
done
[ -d /usr/share/applications ] && overlay /usr/share/applications apps
for dev in /dev/console /dev/tty0; do [ -e "$dev" ] && mount --bind /dev/null "$dev"; done
mount --bind "$SANDBOX/passwd" /etc/passwd
mount --bind "$SANDBOX/group" /etc/group
mkdir -p /etc/tavrin/limits.d
cp "$SANDBOX"/limits.d/*.json /etc/tavrin/limits.d/

dbus-daemon --config-file="$SANDBOX/system.conf" --nofork --nopidfile 2>/dev/null &
for _ in $(seq 50); do [ -S "$SANDBOX/bus/system_bus_socket" ] && break; sleep 0.1; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$SANDBOX/bus/system_bus_socket"
export PATH="$SANDBOX/bin:$PATH"
export TAVRIN_PAIR_RELAYS="wss://127.0.0.1:9"
"$@"
EOF
unshare --mount --pid --fork --mount-proc bash "$SANDBOX/inner.sh" "$@"
