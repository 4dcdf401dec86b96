#!/bin/sh
# A private system-type bus daemon for the bus tests.
#   bus_fixture.sh start DIR       writes DIR/system.conf, starts the daemon,
#                                  keeps its pid in DIR/pid
#   bus_fixture.sh stop DIR        stops that pid and removes DIR
#   bus_fixture.sh start-run BASE  the same in BASE/ctest-PID, PID being the
#   bus_fixture.sh stop-run BASE   process that runs this script (CTest, whose
#                                  tests find the bus by their own parent), so
#                                  that two runs on one build tree each have
#                                  their own bus; start-run first stops the
#                                  buses of runs that have ended
# Its socket is DIR/system_bus_socket; DIR is made traversable so that
# clients running as other uids reach it.
set -eu

# Stops the daemon of DIR, if that pid is still the daemon started there,
# and removes DIR.
stop_dir() {
  if [ -f "$1/pid" ]; then
    pid=$(cat "$1/pid")
    if [ -n "$pid" ] && grep -qF "$1/system.conf" "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$1"
}

start_dir() {
  dir=$1
  stop_dir "$dir"
  mkdir -p "$dir"
  chmod 755 "$dir"
  cat > "$dir/system.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/>
    <allow send_destination="*"/> <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  # The bus daemon refuses uids it cannot look up, so it runs in a mount
  # namespace of its own over an overlay on /etc that holds accounts for
  # the test uids; the host's files never change.
  mkdir -p "$dir/etc.up" "$dir/etc.wk"
  export dir
  if ! unshare -m sh -c '
      set -e
      mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc.up,workdir=$dir/etc.wk" /etc
      for uid in 1000 1001 1002; do
        getent passwd "$uid" > /dev/null || useradd -M -U -u "$uid" -d /nonexistent -s /usr/sbin/nologin "tavrin-test-$uid"
      done
      exec dbus-daemon --config-file="$dir/system.conf" --fork --print-pid=1 > "$dir/pid" 2> "$dir/daemon.err"
    '; then
    dbus-daemon --config-file="$dir/system.conf" --fork --print-pid=1 > "$dir/pid" 2> "$dir/daemon.err"
  fi
}

case ${1-} in
  start) start_dir "$2" ;;
  stop) stop_dir "$2" ;;
  start-run)
    mkdir -p "$2"
    chmod 755 "$2"
    for old in "$2"/ctest-*; do
      [ -d "$old" ] || continue
      kill -0 "${old##*/ctest-}" 2>/dev/null || stop_dir "$old"
    done
    start_dir "$2/ctest-$PPID"
    ;;
  stop-run) stop_dir "$2/ctest-$PPID" ;;
  *) echo "usage: bus_fixture.sh start|stop DIR, or start-run|stop-run BASE" >&2; exit 2 ;;
esac
