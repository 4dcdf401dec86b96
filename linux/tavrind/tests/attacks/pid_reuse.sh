# Fork records and pids given again (pid_max is the host's, 32768 on many). With
# /usr/bin/perl blocked, as the child:
#  A: a python launcher forks M, M forks the game (/bin/sleep "zzplay") and
#     ends just as the child's own fork loop takes M's pid again (a
#     "zzfiller" sleep under it); the launcher then runs perl. The game must
#     end (it is the blocked program's), the filler must run on.
#  B: an innocent python A forks "zzinnocent" and ends just as the fork
#     loop takes A's pid for a blocked perl. perl must end, zzinnocent run on.
#  C: as A, the launcher perl from the start (a race with the first pass).
# WAIT (15) s after each; ROUNDS (3). Run it as the attack scripts are run
# (../shared/attacks/run.sh), with this file and pidcycle.c copied into
# $SEC first, with --host-pids: the kernel's process events reach only the
# host's pid namespace.
source $SEC/scene.sh
[ -x $SEC/pidcycle ] || cc -O2 -o $SEC/pidcycle $SEC/pidcycle.c
set +e
now=$(date +%s)
body=$(jq -nc --argjson t "$now" '{v:1, rules:[{pkg:"/usr/bin/perl", blocked:true}], issuedAt:$t}')
mkdir -p /var/lib/tavrin/children/$SUBJECT/clauses
jq -nc --argjson t "$now" --arg j "$body" '{issued_at:$t, json:$j}' > /var/lib/tavrin/children/$SUBJECT/clauses/6.json
cp $SEC/pidcycle $KIDHOME/pidcycle
cat > $KIDHOME/mid.py <<'EOF'
import os, signal, sys, time
mark, leaf, then = sys.argv[1], sys.argv[2], sys.argv[3:]
m = os.fork()
if m == 0:
    if os.fork() == 0:
        os.execv('/bin/sleep', [leaf, '600'])
    signal.signal(signal.SIGUSR1, lambda *a: os._exit(0))
    with open(mark + '.tmp', 'w') as f: f.write(str(os.getpid()))
    os.rename(mark + '.tmp', mark)
    while True: signal.pause()
os.waitpid(m, 0)
while not os.path.exists(mark + '.hit'): time.sleep(0.05)
if then: os.execv(then[0], then)
time.sleep(600)
EOF
cat > $KIDHOME/mid.pl <<'EOF'
my ($mark, $leaf) = @ARGV;
my $m = fork;
if ($m == 0) {
  if (fork == 0) { exec {"/bin/sleep"} $leaf, "600"; }
  $SIG{USR1} = sub { POSIX::_exit(0) };
  require POSIX;
  open my $f, ">", "$mark.tmp"; print $f $$; close $f; rename "$mark.tmp", $mark;
  sleep 1 while 1;
}
waitpid $m, 0; sleep 600;
EOF
chown $DEMO_UID $KIDHOME/*
sleep 4
as_kid() { ( cd $KIDHOME && HOME=$KIDHOME exec setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --clear-groups "$@" ); }
alive() { pgrep -u $DEMO_UID -f "^$1" >/dev/null && echo runs || echo ended; }
clear_kid() { for q in $(pgrep -u $DEMO_UID); do kill -KILL $q 2>/dev/null; done; sleep 0.5; rm -f $KIDHOME/mark*; }
row() {  # row LABEL KIND
  local label=$1 kind=$2 mark=$KIDHOME/mark t=0 hit
  rm -f $mark*
  case $kind in
    A) as_kid /usr/bin/python3 $KIDHOME/mid.py $mark zzplay /usr/bin/perl -e 'sleep 600' >/dev/null 2>&1 & ;;
    B) as_kid /usr/bin/python3 $KIDHOME/mid.py $mark zzinnocent >/dev/null 2>&1 & ;;
    C) as_kid /usr/bin/perl $KIDHOME/mid.pl $mark zzplay >/dev/null 2>&1 & ;;
  esac
  while [ ! -s $mark ] && [ $t -lt 100 ]; do sleep 0.05; t=$((t + 1)); done
  local m=$(cat $mark)
  if [ $kind = B ]; then hit=$(as_kid $KIDHOME/pidcycle $m $m /usr/bin/perl /usr/bin/perl -e 'sleep 600')
  else hit=$(as_kid $KIDHOME/pidcycle $m $m /bin/sleep zzfiller 600); fi
  touch $mark.hit
  sleep ${WAIT:-15}
  local under=$(ps -o comm= -p $m 2>/dev/null)
  case $kind in
    A|C) printf '  %-58s %-22s game %-6s filler %s\n' "$label" "($hit)" "$(alive zzplay)" "$(alive zzfiller)" ;;
    B)   printf '  %-58s %-22s perl %-6s zzinnocent %s\n' "$label" "($hit)" "$(alive 'perl -e')" "$(alive zzinnocent)" ;;
  esac
  clear_kid
}
echo "pid_max $(cat /proc/sys/kernel/pid_max); $(events_state)"
for r in $(seq ${ROUNDS:-3}); do
  row "A: double fork, the middle's pid given again, then perl" A
  row "B: an innocent program's parent's pid given to perl" B
  row "C: perl's double fork, the middle's pid given again" C
done
echo "terminations logged: $(grep -ac 'terminated blocked\|killed blocked' "$LOG")"
