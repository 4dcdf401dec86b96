#!/usr/bin/env bash
# Installs the build into a staging directory as a package would and checks
# what lands there: exactly the programs, each at its place with mode 0755,
# the daemon with only the built-in relay roots, and each program able to
# start far enough to say its usage or its first error.
#   install_test.sh <build dir> <end-to-end test CA directory>
set -euo pipefail
build=$1 ca_dir=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" --prefix /usr > "$stage/install.log"

expected='usr/bin/tavrin-console 755
usr/bin/tavrin-device-code 755
usr/bin/tavrin-lock 755
usr/bin/tavrin-tray 755
usr/bin/tavrin-tray-xapp 755
usr/lib/tavrin/tavrin-learn 755
usr/sbin/tavrin-pair 755
usr/sbin/tavrin-pair-invite 755
usr/sbin/tavrin-recovery 755
usr/sbin/tavrin-settings 755
usr/sbin/tavrin-time 755
usr/sbin/tavrind 755'
actual=$(cd "$stage/root" && find . -mindepth 1 ! -type d -printf '%P %m\n' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "install: the staged files differ from the expected list:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "install: $(echo "$actual" | wc -l) programs at their places, mode 0755"

# The installed daemon trusts the built-in roots alone.
ca_line=$(sed -n 2p "$ca_dir/ca.pem")
if grep -aqF -- "$ca_line" "$stage/root/usr/sbin/tavrind"; then
  echo "install: the installed tavrind holds the end-to-end test CA" >&2
  exit 1
fi

# Each program as an account with no rights, in an empty environment, with
# no display and no bus: it must say something without crashing (the tray
# goes on without a bus, so a program still running after its first line
# is ended). The helpers, which take options, are asked for their usage.
as_nobody=()
if [ "$(id -u)" -eq 0 ]; then
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 755 "$stage"
fi
failed=0
while read -r path _; do
  name=$(basename "$path")
  args=()
  case "$name" in
    tavrind|tavrin-lock|tavrin-tray|tavrin-tray-xapp|tavrin-console) ;;
    *) args=(--help) ;;
  esac
  set +e
  out=$(cd / && timeout -k 2 5 "${as_nobody[@]}" env -i \
    PATH="$stage/root/usr/bin:$stage/root/usr/sbin:/usr/bin:/bin" HOME=/nonexistent \
    TAVRIN_TRAY_NO_HANDOFF=1 "$stage/root/$path" "${args[@]}" < /dev/null 2>&1)
  status=$?
  set -e
  first=$(printf '%s\n' "$out" | sed -n '/./{p;q}')
  if [ -z "$first" ] || [ "$status" -gt 124 ]; then
    echo "install: $name: status $status, first line \"$first\"" >&2
    failed=1
  else
    echo "install: $name (status $status): $first"
  fi
done <<< "$expected"
exit "$failed"
