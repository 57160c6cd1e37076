#!/usr/bin/env bash
# The pause, on terminals made by script(1): natjoin waits for a key only
# when standard input and standard output are both a terminal, and then
# shows the prompt once the report is complete and ends on one key. With
# either of them elsewhere it writes nothing to standard output and ends at
# once.
#
#   pause_test.sh NATJOIN [EMULATOR...]
#
# EMULATOR runs a natjoin built for another system (Wine for natjoin.exe,
# whose pause is the command processor's PAUSE and whose text has CRLF line
# ends).
set -u
natjoin=$1
shift
command=$(printf '%q ' "$@" "$natjoin")
work=$(mktemp -d)
# A run that timeout ends may leave programs behind under Wine (its console
# host was seen to outlive the terminal, holding the output of tests run
# beside it open): whatever still runs in the working folder is ended.
end_leftovers() {
  local process
  for process in /proc/[0-9]*; do
    [ "${process#/proc/}" != $$ ] && [ "$(readlink "$process/cwd" 2>/dev/null)" = "$work" ] &&
      kill -KILL "${process#/proc/}" 2>/dev/null
  done
}
trap 'end_leftovers; rm -rf "$work"' EXIT
cd "$work" || exit 1
printf 'R\nR(A int)\n1\n' >job.txt
report=$'R\n\nR(A int)\n1 \n\nR(A int)\n1 \n\n'
windows_build=0
case $natjoin in *.exe) report=${report//$'\n'/$'\r\n'}; windows_build=1 ;; esac
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# With no key, natjoin is still waiting two seconds later (the tiny job
# itself takes milliseconds), so timeout has to end it. script's standard
# input stays open and sends nothing: a closed one would end the wait.
timeout 2 script -qec "$command job.txt report.txt" /dev/null < <(sleep 3) >/dev/null 2>&1
status=$?
[ "$status" -eq 124 ] || fail "natjoin did not wait for a key (status $status)"

# The key comes a second late, so natjoin is waiting by then.
rm -f report.txt
output=$( (sleep 1; printf 'k') | timeout 10 script -qec "$command job.txt report.txt" /dev/null)
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after a key"
case "$output" in
  *"Press any key to continue"*) ;;
  *) fail "no prompt in: $output" ;;
esac
cmp -s report.txt <(printf %s "$report") || fail "the report differs"

# A key of several bytes is taken whole: an arrow key (ESC [ A), a letter
# of two bytes in UTF-8. Nothing of it is left for the next program on the
# terminal, which reads the line typed after natjoin ended.
if [ "$windows_build" -eq 0 ]; then
  for key in $'\e[A' $'\xc3\xa9'; do
    shown=$(printf %q "$key")
    # The key goes once the report is in place: natjoin is at its pause then.
    rm -f report.txt
    output=$( (until [ -e report.txt ]; do sleep 0.1; done; sleep 0.5; printf %s "$key"; sleep 1
      printf 'next\n') |
      timeout 10 script -qec "$command job.txt report.txt; IFS= read -r line; printf '<%s>' \"\$line\"" /dev/null)
    case "$output" in
      *"<next>"*) ;;
      *) fail "key $shown: the next program read: $(printf %q "${output##*Press any key to continue . . . }")" ;;
    esac
  done
fi

# No terminal on one side: no prompt, no wait. The limit is generous (the
# report is synced to the disk, which a busy disk may take seconds for): a
# run that waits for a key still runs into it.
cases=(
  "standard output in a file|job.txt report.txt >out.txt"
  "standard input from /dev/null|job.txt report.txt </dev/null >/dev/tty"
)
# The report on standard output stays whole, not overwritten by a prompt.
# (Wine gives a Windows program no /dev/stdout.)
case $natjoin in
  *.exe) ;;
  *) cases+=("the report on standard output|job.txt /dev/stdout >out.txt") ;;
esac
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  rm -f out.txt report.txt
  screen=$(timeout 10 script -qec "$command ${entry#*|}" /dev/null < <(sleep 12))
  status=$?
  [ "$status" -eq 0 ] || fail "$name: status $status (124: it waited)"
  [ -z "$screen" ] || fail "$name: the terminal shows: $screen"
  case $entry in
    *"/dev/stdout >out.txt") cmp -s out.txt <(printf %s "$report") || fail "$name: out.txt is not the report" ;;
    *">out.txt") [ ! -s out.txt ] || fail "$name: standard output holds: $(cat out.txt)" ;;
  esac
done

[ "$failures" -eq 0 ] || exit 1
