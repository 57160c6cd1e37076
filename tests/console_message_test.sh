#!/usr/bin/env bash
# A message on a terminal made by script(1) shows a file name as it is. On
# Windows (natjoin.exe under Wine) the message goes to the console as
# UTF-16, which the console shows in the terminal's UTF-8; bytes written
# there as they are would be read in the console's code page instead, and
# ü would show as two other characters.
#
#   console_message_test.sh NATJOIN [EMULATOR...]
set -u
natjoin=$1
shift
command=$(printf '%q ' "$@" "$natjoin")
work=$(mktemp -d)
# Under Wine, the console host may outlive a run that timeout ends: whatever
# still runs in the working folder is ended (as in pause_test.sh).
end_leftovers() {
  local process
  for process in /proc/[0-9]*; do
    [ "${process#/proc/}" != $$ ] && [ "$(readlink "$process/cwd" 2>/dev/null)" = "$work" ] &&
      kill -KILL "${process#/proc/}" 2>/dev/null
  done
}
trap 'end_leftovers; rm -rf "$work"' EXIT
cd "$work" || exit 1

name='ütés ő.txt'
expected="natjoin: cannot open job file '$name': No such file or directory"
# The terminal's own: line ends as CR LF (CR CR LF from a Windows console),
# and Wine's escape sequences that hide and show the cursor.
screen=$(LC_ALL=C.UTF-8 timeout 20 script -qec "$command $(printf '%q' "$name") report.txt" \
  /dev/null </dev/null | LC_ALL=C sed -E 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r')
if [ "$screen" != "$expected" ]; then
  echo "FAIL: the terminal shows:"
  printf '%s\n' "$screen" | od -c | head -20
  exit 1
fi
