#!/usr/bin/env bash
# Runs natjoin on a terminal (a pseudo-terminal made by script(1)): it must
# show the prompt once the report is complete, wait, and end on one key.
#
#   pause_test.sh NATJOIN
set -u
natjoin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
printf 'R\nR(A int)\n1\n' >job.txt

# With no key, natjoin is still waiting a second later (the tiny job itself
# takes milliseconds), so timeout has to end it.
(sleep 1.5) | timeout 1 script -qec "$natjoin job.txt report.txt" /dev/null >/dev/null
status=$?
[ "$status" -eq 124 ] || { echo "FAIL: natjoin did not wait for a key (status $status)"; exit 1; }

# The key comes half a second late, so natjoin is waiting by then.
output=$( (sleep 0.5; printf 'k') | timeout 10 script -qec "$natjoin job.txt report.txt" /dev/null)
status=$?
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; exit 1; }
case "$output" in
  *"Press any key to continue . . . "*) ;;
  *) echo "FAIL: no prompt in: $output"; exit 1 ;;
esac
cmp -s report.txt <(printf 'R\n\nR(A int)\n1 \n\nR(A int)\n1 \n\n') || { echo "FAIL: report"; exit 1; }
