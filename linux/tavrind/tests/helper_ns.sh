#!/bin/sh
# Runs one command inside a private mount namespace that looks like a real
# machine's, and leaves the host untouched. Start it under `unshare -m`:
#
#   unshare -m --propagation private sh helper_ns.sh T UMASK -- command args...
#
# T (outside /tmp) holds the machine between runs:
#   etc.up, etc.wk   overlay over /etc (write files into etc.up beforehand)
#   vl.up, vl.wk     overlay over /var/lib
#   state/run, state/cgroup, state/tmp
#                    copied into fresh tmpfs mounts on /run, /sys/fs/cgroup
#                    and /tmp before the command and back out after it, so
#                    a run sees what earlier runs left there
#   setup.sh         optional; run with sh as root inside, before the command
# /dev/console and /dev/tty0 get /dev/null bound over them, so terminal
# ioctls fail with ENOTTY instead of reaching a real console.
# TAVRIN_NS_KEEP, a colon-separated list of directories, names what must
# stay visible although it lies under /tmp or /run (the programs under test,
# when the build tree is there); each is bound back over the fresh tmpfs for
# the command and taken off again before the tmpfs is saved.
#
# The command's status, standard output and standard error are this
# script's own; the script's complaints go to T/ns.log. Status 125 means
# the namespace could not be set up.

T=$1
UMASK=$2
shift 2
[ "$1" = "--" ] && shift

log="$T/ns.log"
die() {
  echo "helper_ns: $*" >> "$log"
  echo "helper_ns: $*" >&2
  exit 125
}

for d in etc.up etc.wk vl.up vl.wk state/run state/cgroup state/tmp; do
  mkdir -p "$T/$d" || die "cannot create $T/$d"
done

# The kept directories, reached through binds made before /tmp and /run are
# covered; one under another kept one is visible through it already.
mkdir -p "$T/keep" || die "cannot create $T/keep"
: > "$T/keep/list"
n=0
old_ifs=$IFS
IFS=:
for p in ${TAVRIN_NS_KEEP:-}; do
  IFS=$old_ifs
  case "$p" in /tmp/*|/run/*) ;; *) continue ;; esac
  [ -d "$p" ] || continue
  inside=no
  while read -r _ q; do
    case "$p/" in "$q"/*) inside=yes ;; esac
  done < "$T/keep/list"
  [ "$inside" = yes ] && continue
  n=$((n + 1))
  mkdir -p "$T/keep/$n" && mount -n --bind "$p" "$T/keep/$n" 2>> "$log" || die "cannot keep $p"
  printf '%s %s\n' "$n" "$p" >> "$T/keep/list"
done
IFS=$old_ifs

mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/etc.up,workdir=$T/etc.wk" /etc 2>> "$log" ||
  die "overlay on /etc refused"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$T/vl.up,workdir=$T/vl.wk" /var/lib 2>> "$log" ||
  die "overlay on /var/lib refused"
for pair in run:/run cgroup:/sys/fs/cgroup tmp:/tmp; do
  name=${pair%%:*}
  dir=${pair#*:}
  mount -t tmpfs tmpfs "$dir" 2>> "$log" || die "tmpfs on $dir refused"
  cp -a "$T/state/$name/." "$dir/" 2>> "$log" || die "cannot fill $dir"
done
for dev in /dev/console /dev/tty0; do
  if [ -e "$dev" ]; then
    mount --bind /dev/null "$dev" 2>> "$log" || die "cannot cover $dev"
  fi
done

while read -r i p; do
  mkdir -p "$p" && mount -n --bind "$T/keep/$i" "$p" 2>> "$log" || die "cannot show $p"
done < "$T/keep/list"

# mount(8) records its mounts in /run/mount/utab: not the command's doing.
[ -e "$T/state/run/mount" ] || rm -rf /run/mount

if [ -f "$T/setup.sh" ]; then
  sh "$T/setup.sh" >> "$log" 2>&1 || die "setup.sh failed"
fi

cd /
umask "$UMASK"
"$@"
status=$?
umask 022

# Off again (detached lazily: a process the command left running may still
# hold a file there), with the directories made to hold them, so the saved tmpfs
# holds only what the command left.
while read -r i p; do
  umount -n -l "$p" 2>> "$log" || die "cannot release $p"
  d=$p
  while [ "$d" != /tmp ] && [ "$d" != /run ] && rmdir "$d" 2>/dev/null; do d=$(dirname "$d"); done
done < "$T/keep/list"

for pair in run:/run cgroup:/sys/fs/cgroup tmp:/tmp; do
  name=${pair%%:*}
  dir=${pair#*:}
  rm -rf "$T/state/$name" && mkdir -p "$T/state/$name" && cp -a "$dir/." "$T/state/$name/" 2>> "$log"
done
exit "$status"
