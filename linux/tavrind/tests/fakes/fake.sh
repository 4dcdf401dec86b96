# The body of every fake program. The wrapper that the namespace harness
# writes for each fake sets FAKE_NAME and FAKE_DIR, then sources this file
# with the fake's arguments.
#
# Every call appends, in FAKE_DIR:
#   NAME.log      the name and the arguments, each NUL-terminated, then "\036"
#   order.log     the name and a line break (the order across fakes)
#   NAME.env.log  when NAME.env-names lists variable names (one a line): the
#                 set ones as NUL-terminated "NAME=value", then "\036"
#   NAME.stdin.N  the standard input of call N (counted from 0), for zenity
#                 --text-info and --progress, or any fake with NAME.keep-stdin
# Then the fake answers:
#   NAME.sh                 when present: run with sh and the arguments; its
#                           status is the fake's
#   answers/NAME/<seq>      else the first queued answer, removed once used
#                           (every call takes one, message dialogs too):
#                           first line the exit status, the rest the output
#   nothing queued          status 0, no output

# Root and the account at the display both call fakes (a helper's dialogs
# run as that account): every log stays writable by the next caller.
umask 000
log="$FAKE_DIR/$FAKE_NAME.log"
n=0
[ -f "$log" ] && n=$(tr -cd '\036' < "$log" | wc -c)
{ printf '%s\0' "$FAKE_NAME" "$@"; printf '\036'; } >> "$log"
echo "$FAKE_NAME" >> "$FAKE_DIR/order.log"

if [ -f "$FAKE_DIR/$FAKE_NAME.env-names" ]; then
  {
    while read -r fake_var; do
      eval "fake_set=\${$fake_var+x}"
      [ -n "$fake_set" ] && eval "printf '%s=%s\0' \"\$fake_var\" \"\$$fake_var\""
    done < "$FAKE_DIR/$FAKE_NAME.env-names"
    printf '\036'
  } >> "$FAKE_DIR/$FAKE_NAME.env.log"
fi

fake_keep=
[ -f "$FAKE_DIR/$FAKE_NAME.keep-stdin" ] && fake_keep=1
if [ "$FAKE_NAME" = zenity ]; then
  for fake_arg in "$@"; do
    case "$fake_arg" in --text-info | --progress) fake_keep=1 ;; esac
  done
fi
[ -n "$fake_keep" ] && cat > "$FAKE_DIR/$FAKE_NAME.stdin.$n"

if [ -f "$FAKE_DIR/$FAKE_NAME.sh" ]; then
  sh "$FAKE_DIR/$FAKE_NAME.sh" "$@"
  exit $?
fi

fake_queue="$FAKE_DIR/answers/$FAKE_NAME"
fake_next=$(ls "$fake_queue" 2> /dev/null | head -n 1)
if [ -n "$fake_next" ]; then
  fake_status=$(head -n 1 "$fake_queue/$fake_next")
  tail -n +2 "$fake_queue/$fake_next"
  rm -f "$fake_queue/$fake_next"
  exit "$fake_status"
fi
exit 0
