#!/bin/sh
# A private system-type bus daemon for the bus tests.
#   bus_fixture.sh start DIR   writes DIR/system.conf, starts the daemon,
#                              keeps its pid in DIR/pid
#   bus_fixture.sh stop DIR    stops that pid and removes DIR
# Its socket is DIR/system_bus_socket; DIR is made traversable so that
# clients running as other uids reach it.
set -eu
dir=$2
case $1 in
  start)
    if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    rm -rf "$dir"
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
    ;;
  stop)
    if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    rm -rf "$dir"
    ;;
  *) echo "usage: bus_fixture.sh start|stop DIR" >&2; exit 2 ;;
esac
