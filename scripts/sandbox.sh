#!/usr/bin/env bash
# Runs a command as root inside a throwaway machine for tavrind: private
# mount and pid namespaces in which the daemon's directories are empty
# tmpfs, the user database holds one demo child, a private system bus runs,
# and loginctl, systemctl, runuser and notify-send are fakes. Nothing on the
# host changes; the scratch directory is removed afterwards unless
# TAVRIN_SANDBOX_KEEP is set.
#
# usage: scripts/sandbox.sh [--minutes N] [--children N] [--limits FILE] [--host-pids] -- command [args...]
#
#   --host-pids  the same machine but in the host's pid namespace, with the
#            host's /proc: the daemon then sees every process of the host
#            and gets the kernel's process events, which reach only a
#            listener in the initial pid namespace. Without a pid namespace
#            to take them down, what the command leaves running is ended by
#            a cgroup of the host's cgroup2 hierarchy made for the run (all
#            of it killed when the sandbox ends, however it ends).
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
host_pids=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --children) children="$2"; shift 2 ;;
    --limits) limits_file="$2"; shift 2 ;;
    --host-pids) host_pids=1; shift ;;
    --) shift; break ;;
    *) echo "usage: scripts/sandbox.sh [--minutes N] [--children N] [--limits FILE] [--host-pids] -- command [args...]" >&2; exit 2 ;;
  esac
done
[[ $# -gt 0 ]] || { echo "sandbox: no command given" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "sandbox: must run as root (try sudo)" >&2; exit 1; }
command -v unshare >/dev/null || { echo "sandbox: unshare (util-linux) is missing" >&2; exit 1; }
command -v dbus-daemon >/dev/null || { echo "sandbox: dbus-daemon is missing" >&2; exit 1; }

# With --host-pids: the cgroup2 directory the run's cgroup is made in, this
# shell's own cgroup where one can be made there, else the hierarchy's root.
cgroup_parents() {
  local mnt own
  mnt=$(findmnt -n -k -t cgroup2 -o TARGET | head -n1)
  [[ -n "$mnt" ]] || return 0
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  [[ -n "$own" && "$own" != / && -d "$mnt$own" ]] && echo "$mnt$own"
  echo "$mnt"
}
cgroup=""
if [[ $host_pids -eq 1 ]]; then
  [[ -n "$(cgroup_parents)" ]] || { echo "sandbox: --host-pids needs a cgroup2 hierarchy (none is mounted)" >&2; exit 1; }
fi

# Outside /tmp, which some callers mount over; traversable by the child.
SANDBOX=$(mktemp -d /var/tmp/tavrin-sandbox.XXXXXX)
chmod 755 "$SANDBOX"
# Ends every process of the run's cgroup and removes it. Killed processes
# leave it a moment later, and a process forking as cgroup.kill runs is
# caught by it too; without cgroup.kill (before Linux 5.14) its members are
# killed until none is left.
end_cgroup() {
  local i pid
  [[ -n "$cgroup" && -d "$cgroup" ]] || return 0
  for i in $(seq 100); do
    grep -qx 'populated 0' "$cgroup/cgroup.events" 2>/dev/null && break
    if [[ -e "$cgroup/cgroup.kill" ]]; then
      echo 1 > "$cgroup/cgroup.kill" 2>/dev/null || true
    else
      while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done < "$cgroup/cgroup.procs"
    fi
    sleep 0.1
  done
  [[ -z "${sandbox_pid:-}" ]] || { wait "$sandbox_pid"; } 2>/dev/null || true
  for i in $(seq 50); do
    rmdir "$cgroup" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "sandbox: $cgroup still has processes: $(tr '\n' ' ' < "$cgroup/cgroup.procs")" >&2
  return 1
}
cleanup() {
  trap '' HUP INT TERM
  end_cgroup || true
  [[ -n "${TAVRIN_SANDBOX_KEEP:-}" ]] || rm -rf "$SANDBOX"
}
trap cleanup EXIT
if [[ $host_pids -eq 1 ]]; then
  # An interrupted run ends through the EXIT trap, which then kills the cgroup.
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  while IFS= read -r parent; do
    mkdir "$parent/${SANDBOX##*/}" 2>/dev/null && { cgroup="$parent/${SANDBOX##*/}"; break; }
  done < <(cgroup_parents)
  [[ -n "$cgroup" ]] || { echo "sandbox: cannot make a cgroup in $(cgroup_parents | tr '\n' ' ')" >&2; exit 1; }
  # A guard outside the cgroup cleans up should this shell be killed
  # outright (SIGKILL, which no trap sees): it waits for the end of a pipe
  # that only this shell holds open, which closes however this shell ends.
  exec {guard}> >(exec >/dev/null; trap '' HUP INT TERM; cat; cleanup)
fi

mkdir -p "$SANDBOX"/{bin,bus,limits.d,etc.up,etc.wk,vl.up,vl.wk,apps.up,apps.wk}
cp /etc/passwd "$SANDBOX/passwd"
cp /etc/group "$SANDBOX/group"
# Unused uids and names for the demo children; the first is the active one.
uid=4242
busy_uids=" "
if [[ $host_pids -eq 1 ]]; then
  # Every process of the host is in the daemon's sight, those of other
  # sandboxes' demo children too (whose uids no user database names): the
  # children here take uids no process has, away from those the other
  # sandboxes take first.
  uid=24242
  busy_uids=" $( (cat /proc/[0-9]*/status 2>/dev/null || true) |
    awk '/^Uid:/ { for (i = 2; i <= 5; i++) print $i }' | sort -un | tr '\n' ' ') "
  # Two sandboxes started together both see a uid no process has yet; each
  # uid taken is also locked, under a directory only root writes, for as
  # long as this shell lives (the sandbox's command does not hold the
  # locks, so that nothing it runs can let them go); a shell killed
  # outright leaves its uids held by its processes until its guard has
  # ended them.
  uid_locks=/run/tavrin-sandbox-uids
  mkdir -p -m 700 "$uid_locks"
  [[ -d "$uid_locks" && ! -L "$uid_locks" && $(stat -c %u "$uid_locks") -eq 0 ]] ||
    { echo "sandbox: $uid_locks is not a directory of root's" >&2; exit 1; }
  chmod 700 "$uid_locks"
fi
# Takes the uid's lock (with --host-pids); false when another sandbox has it.
lock_fds=()
take_uid() {
  [[ $host_pids -eq 1 ]] || return 0
  local fd
  exec {fd}>>"$uid_locks/$1"
  if flock -n "$fd"; then
    lock_fds+=("$fd")
    return 0
  fi
  exec {fd}>&-
  return 1
}
uids=()
names=()
for i in $(seq "$children"); do
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || [[ "$busy_uids" == *" $uid "* ]] ||
    ! take_uid "$uid"; do
    uid=$((uid + 1))
  done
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
# loginctl: seat0's active session is c1, the demo child's, on VT 7, X11,
# on display $TAVRIN_DISPLAY (":0" unset) as its caller sees it.
cat > "$SANDBOX/bin/loginctl" <<EOF
#!/bin/sh
echo "loginctl \$*" >> "$FAKE_LOG"
case "\$*" in
  *show-seat*ActiveSession*) echo c1 ;;
  *show-session*c1*User*) echo $uid ;;
  *show-session*c1*VTNr*) echo 7 ;;
  *show-session*c1*Display*) echo "\${TAVRIN_DISPLAY:-:0}" ;;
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
if [[ $host_pids -eq 0 ]]; then
  unshare --mount --pid --fork --mount-proc bash "$SANDBOX/inner.sh" "$@"
  exit
fi
# The sandbox's shell joins the cgroup before it unshares, so that all it
# starts is in the cgroup. It runs in the background so that a signal to
# this shell is acted on at once (a trap would wait for a foreground command
# to end); its standard input is still this shell's.
(
  echo "$BASHPID" > "$cgroup/cgroup.procs" || { echo "sandbox: cannot join $cgroup" >&2; exit 1; }
  for fd in "${lock_fds[@]}"; do exec {fd}>&-; done
  exec unshare --mount bash "$SANDBOX/inner.sh" "$@"
) <&0 {guard}>&- &
sandbox_pid=$!
status=0
wait "$sandbox_pid" || status=$?
sandbox_pid=""
exit "$status"
