#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Tavrin
# needs. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libsimdjson-dev libsecp256k1-dev libssl-dev openssl
  libboost1.81-dev libabsl-dev tzdata libfmt-dev
  ca-certificates
  # the Unicode Character Database: the letters and numbers of every
  # script, read at build time for the text classes
  unicode-data
  # system bus: sd-bus for the daemon's service, sdbus-c++
  # for the per-user programs' client; a private bus daemon,
  # busctl and gdbus for its tests
  libsystemd-dev libsdbus-c++-dev dbus-daemon dbus-bin libglib2.0-bin systemd
  # lock panel
  libxcb1-dev libxcb-composite0-dev libfreetype-dev fonts-dejavu-core
  # console: GTK 3 and WebKitGTK 4.1 host; at run time the password prompt
  # and the invite picture
  libgtk-3-dev libwebkit2gtk-4.1-dev pkexec qrencode
  # administrator and pairing helpers at run time: their dialogs, the
  # device code's page opened in the desktop's browser (its QR picture
  # comes from qrencode above)
  zenity xdg-utils
  # tests: X server, screenshots, font reference, privileges, files
  xvfb xauth x11-utils x11-apps xdotool imagemagick python3-fonttools
  util-linux e2fsprogs procps
  # tests: an X server's file on btrfs, in a loop image of the test's own
  btrfs-progs
  # tests: a file system whose server stops answering (the process
  # readers must not wait on a child's own file server)
  fuse3 libfuse3-dev
  # XApp tray tests: the real status-icon library and an XEmbed tray
  libxapp1 trayer
  # console page tests and the learning runtime: a headless browser
  chromium
  # benchmark: the daemon's instructions and system calls per pass
  # (bench/daemon_pass.sh)
  valgrind strace
  # the daemon's end-to-end test: the guardian's messages as JSON
  jq
)

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ -n "$SUDO" ] && ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: run it as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
